#include "orvel_server/agents/desktop_runs.hpp"

#include <array>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/feedback.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_core/settings.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/agents/ask.hpp"
#include "orvel_server/agents/desktop_preferences.hpp"
#include "orvel_server/agents/native_controls.hpp"
#include "orvel_server/agents/theme_controls.hpp"
#include "orvel_server/feedback.hpp"
#include "orvel_server/http/served.hpp"

namespace orvel_server::agents {

namespace json = orvel_core::json;

namespace preference_controls {

namespace {

struct Known {
  std::string_view key;
  std::string_view fallback;  // JSON text
};

// Every desktop preference a row reads or sets, and what stands for it when
// it was never set.
constexpr Known kKnown[] = {
    {"notify", R"("People")"},     {"badge", R"("important")"}, {"keep_running", "true"},
    {"spellcheck", "true"},        {"appearance", R"("system")"}, {"theme", R"("morvane")"},
    {"accent", R"("blue")"},       {"text_size", R"("default")"}, {"done_after_copy", "false"},
    {"morning_brief", "false"},    {"reader", R"("turns")"},    {"open_motion", R"("instant")"},
    {"contact_pictures", "false"}, {"gravatar", "false"},       {"density", R"("default")"},
    {"bundles", "false"},          {"splits", "[]"},            {"tab", "null"},
    {"nav_hidden", "false"},       {"signatures", "{}"},        {"snippets", "[]"},
    {"pinned_labels", "[]"},
};

}  // namespace

std::optional<Preference> preference_of(std::string_view row_name) {
  const bool sets = row_name.starts_with("set_");
  if (!sets && !row_name.starts_with("get_")) return std::nullopt;
  const std::string_view key = row_name.substr(4);
  for (const auto& known : kKnown)
    if (known.key == key) return Preference{known.key, *json::parse(known.fallback), sets};
  return std::nullopt;
}

const catalog::Spec* setter(std::string_view key) {
  for (const auto& row : catalog::commands()) {
    if (!row.name.starts_with("set_") || row.name.substr(4) != key) continue;
    if (preference_of(row.name)) return &row;
  }
  return nullptr;
}

}  // namespace preference_controls

namespace desktop {

namespace {

// The requests the open desktop application carries out for an agent.
constexpr std::array<std::string_view, 10> kRelayed = {
    "get_system_settings", "set_open_at_login", "request_default_mail_app", "latest_sign_in", "reset_appearance",
    "current_view",        "current_mailbox",   "open_mailbox",             "sign_in_again",  "open_split"};

bool relayed(std::string_view name) {
  for (auto r : kRelayed)
    if (r == name) return true;
  return false;
}

const json::Value* values_of(const json::Value& wire) {
  const json::Value* values = wire.find("values");
  return values != nullptr && values->is_object() ? values : nullptr;
}

json::Value value_or(const json::Value& wire, std::string_view key, const json::Value& fallback) {
  const json::Value* values = values_of(wire);
  const json::Value* v = values != nullptr ? values->find(key) : nullptr;
  return v != nullptr ? *v : fallback;
}

boost::asio::awaitable<tools::CallResult> preference(Agents& agents, const preference_controls::Preference& p,
                                                     const json::Value& arguments) {
  std::optional<desktop_preferences::Answer> answered;
  if (p.sets) {
    const json::Value* given = arguments.find("value");
    json::Value changes(json::Object{{std::string(p.key), given != nullptr ? *given : json::Value()}});
    answered = co_await agents.preferences->update(std::move(changes), false);
  } else {
    answered = co_await agents.preferences->snapshot();
  }
  auto& got = *answered;
  if (!got) co_return tools::refusal(got.error());
  const json::Value* revision = got->find("revision");
  co_return tools::ok(json::Value(json::Object{{"revision", revision != nullptr ? *revision : json::Value()},
                                               {"value", value_or(*got, p.key, p.fallback)}}));
}

boost::asio::awaitable<tools::CallResult> list_views(Agents& agents) {
  auto got = co_await agents.preferences->snapshot();
  if (!got) co_return tools::refusal(got.error());
  const json::Value none;
  const json::Value empty_list{json::Array{}};
  co_return tools::ok(json::Value(json::Object{
      {"layout", json::Value("column")},
      {"tabs", json::Value(json::Array{json::Value("important"), json::Value("feed"), json::Value("other")})},
      {"selected_tab", value_or(*got, "tab", none)},
      {"splits", value_or(*got, "splits", empty_list)},
      {"pinned_labels", value_or(*got, "pinned_labels", empty_list)}}));
}

boost::asio::awaitable<tools::CallResult> themes(Agents& agents, bool installs, const json::Value& arguments) {
  const std::filesystem::path folder = agents.preferences->themes();
  std::optional<json::Value> result;
  if (installs) {
    try {
      auto work = [folder, arguments] { return theme_controls::install(folder, arguments); };
      result = co_await orvel_core::task::spawn_blocking(std::move(work));
    } catch (const std::exception&) {
      result.reset();
    }
  } else {
    auto got = co_await agents.preferences->snapshot();
    if (!got) co_return tools::refusal(got.error());
    const json::Value selected = value_or(*got, "theme", json::Value("morvane"));
    try {
      auto work = [folder, selected] { return theme_controls::list(folder, selected); };
      result = co_await orvel_core::task::spawn_blocking(std::move(work));
    } catch (const std::exception&) {
      result.reset();
    }
  }
  if (!result) co_return tools::refusal("Tovra couldn't read its themes folder.");
  co_return std::move(*result);
}

std::string appearance_text(const std::optional<json::Value>& wire) {
  const json::Value none;
  const json::Value theme = wire ? value_or(*wire, "theme", none) : none;
  const json::Value look = wire ? value_or(*wire, "appearance", none) : none;
  const auto built_in = orvel_core::settings::Theme::from_id(theme.is_string() ? theme.as_string() : "slate");
  const std::string theme_label = !built_in                                           ? "Own theme"
                                  : *built_in == orvel_core::settings::Theme::Slate ? "Slate"
                                                                                      : "Morvane";
  const std::string_view shown = look.is_string() ? look.as_string() : "system";
  const std::string look_label = shown == "dark" ? "dark" : shown == "light" ? "light" : "follows the system";
  return theme_label + ", " + look_label;
}

boost::asio::awaitable<tools::CallResult> feedback_run(const http::Served& served, Agents& agents, bool link) {
  orvel_api::command::Command directory(orvel_api::command::Directory{});
  auto asked = co_await ask(*served.hub, std::move(directory));
  if (!asked) co_return tools::refusal(tools::fault_words(asked.error()));
  const auto* page = std::get_if<orvel_api::answer::Answer::Directory>(&asked->v);
  if (page == nullptr) co_return tools::refusal("Tovra couldn't read the accounts.");
  auto accounts = orvel_api::feedback::accounts(page->value.accounts);
  std::optional<json::Value> wire;
  if (auto got = co_await agents.preferences->snapshot(); got) wire = std::move(*got);
  std::optional<orvel_api::feedback::Facts> facts;
  try {
    auto work = [profile = agents.profile, version = served.version, theme = appearance_text(wire),
                 accounts = std::move(accounts)]() mutable {
      return orvel_server::feedback::facts(profile, version, theme, std::move(accounts));
    };
    facts = co_await orvel_core::task::spawn_blocking(std::move(work));
  } catch (const std::exception&) {
    facts.reset();
  }
  if (!facts) co_return tools::refusal("Tovra couldn't read its log.");
  if (link) co_return tools::ok(json::Value(json::Object{{"url", json::Value(orvel_api::feedback::issue_url(*facts))}}));
  const auto mail = orvel_api::feedback::prefill(*facts);
  co_return tools::ok(json::Value(json::Object{
      {"to", json::Value(mail.to)}, {"subject", json::Value(mail.subject)}, {"body", json::Value(mail.body)}}));
}

boost::asio::awaitable<tools::CallResult> relay(Agents& agents, const tools::Caller& caller, std::string name,
                                                json::Value arguments) {
  if (name == "latest_sign_in") arguments = json::Value(json::Object{{"client", json::Value(caller.id)}});
  auto outcome = co_await agents.desktop->request(std::move(name), std::move(arguments));
  if (!outcome) co_return tools::refusal(outcome.error());
  co_return tools::ok(*outcome);
}

}  // namespace

bool runs(const catalog::Spec& row) {
  return preference_controls::preference_of(row.name) || row.name == "list_views" || row.name == "list_themes" ||
         row.name == "install_theme" || row.name == "feedback_draft" || row.name == "issue_url" ||
         relayed(row.name);
}

boost::asio::awaitable<tools::CallResult> run(std::shared_ptr<const http::Served> served,
                                              std::shared_ptr<Agents> agents, tools::Caller caller,
                                              const catalog::Spec& row, json::Value arguments) {
  if (auto p = preference_controls::preference_of(row.name)) co_return co_await preference(*agents, *p, arguments);
  if (row.name == "list_views") co_return co_await list_views(*agents);
  if (row.name == "list_themes" || row.name == "install_theme")
    co_return co_await themes(*agents, row.name == "install_theme", arguments);
  if (row.name == "feedback_draft" || row.name == "issue_url")
    co_return co_await feedback_run(*served, *agents, row.name == "issue_url");
  co_return co_await relay(*agents, caller, std::string(row.name), std::move(arguments));
}

}  // namespace desktop

}  // namespace orvel_server::agents
