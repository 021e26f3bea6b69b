#include "orvel_server/agents/actions/routes.hpp"

#include <chrono>
#include <vector>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/actions/markdown.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/agents/ask.hpp"
#include "orvel_server/agents/run/run.hpp"
#include "orvel_server/http/admission.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_server/http/served.hpp"
#include "orvel_server/secrets.hpp"
#include "orvel_text/space.hpp"

namespace orvel_server::agents::actions {

namespace json = orvel_core::json;
using http::Answer;

namespace {

constexpr std::string_view kUnread = "Tovra couldn't read that conversation.";
constexpr std::size_t kBodyLimit = 65'536;
constexpr std::size_t kMostPressed = 50;

// The body of a press; other members are ignored, a repeated one refused.
struct Pressed {
  std::vector<std::string> conversations;
};
ORVEL_RECORD(Pressed, conversations)

// How a press went.
struct Ran {
  bool ok = false;
  std::string result;
  std::optional<std::string> copy;
  static constexpr json::FieldOpts json_fields[] = {{"copy", {}, json::Presence::Auto, json::Omit::WhenNone}};
};
ORVEL_RECORD(Ran, ok, result, copy)

std::string_view kind_of(const Run& run) {
  const auto* target = std::get_if<run::Target>(&run);
  if (target == nullptr) return "copy";
  if (std::holds_alternative<run::Target::Command>(target->v)) return "command";
  if (std::holds_alternative<run::Target::Url>(target->v)) return "url";
  return "morvane";
}

bool is_session(const Run& run) {
  const auto* target = std::get_if<run::Target>(&run);
  return target != nullptr && std::holds_alternative<run::MorvaneTarget>(target->v);
}

Answer ran(bool ok, std::string result, std::optional<std::string> copy = std::nullopt) {
  return http::json(200, Ran{ok, std::move(result), std::move(copy)});
}

Answer bad(std::string_view word) {
  return http::json(400, json::Value(json::Object{{"error", json::Value(word)}}));
}

}  // namespace

boost::asio::awaitable<bool> connected(std::shared_ptr<const http::Served> served) {
  if (!served || !served->hub) co_return false;
  orvel_api::command::Command status(orvel_api::command::MorvaneStatus{});
  auto asked = co_await ask(*served->hub, std::move(status));
  if (!asked) co_return false;
  const auto* state = std::get_if<orvel_api::answer::Answer::Morvane>(&asked->v);
  co_return state != nullptr && state->value.on;
}

json::Value row(const Action& action, bool builtin, bool connected) {
  const std::string_view kind = kind_of(action.run);
  const bool available = kind != "morvane" || connected;
  json::Array show;
  for (Show s : action.show) show.emplace_back(name_of(s));
  json::Object fields{{"id", json::Value(action.id)},
                      {"version", json::Value(static_cast<std::uint64_t>(action.version))},
                      {"name", json::Value(action.name)},
                      {"target", json::Value(name_of(action.target))},
                      {"effect", json::Value(name_of(action.effect))},
                      {"show", json::Value(show)},
                      {"kind", json::Value(kind)},
                      {"available", json::Value(available)}};
  if (builtin) fields.push_back({"builtin", json::Value(true)});
  if (action.key) fields.push_back({"key", json::Value(*action.key)});
  if (action.hover) fields.push_back({"hover", json::Value(true)});
  if (action.label) fields.push_back({"label", json::Value(*action.label)});
  if (!available) fields.push_back({"why", json::Value(kConnectFirst)});
  return json::Value(fields);
}

boost::asio::awaitable<json::Value> view(std::shared_ptr<const http::Served> served, std::shared_ptr<Agents> agents) {
  const Loaded loaded = load(agents->profile);
  const bool on = co_await connected(std::move(served));
  json::Array rows;
  for (const auto& action : builtin()) rows.push_back(row(action, true, on));
  for (const auto& action : loaded.actions) rows.push_back(row(action, false, on));
  json::Object out{{"actions", json::Value(rows)}};
  if (loaded.problem) out.push_back({"problem", json::Value(*loaded.problem)});
  co_return json::Value(out);
}

std::optional<std::string> press_key(std::string_view id) {
  auto bytes = secrets::random_bytes(8);
  if (!bytes) return std::nullopt;
  return "action|" + std::string(id) + "|" + secrets::hex(*bytes);
}

boost::asio::awaitable<Answer> list_route(std::shared_ptr<const http::Served> served, std::shared_ptr<Agents> agents,
                                          http::Request request) {
  auto admitted = co_await http::allow_local(*served, request.method, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<Answer>(&admitted)) co_return std::move(*refusal);
  if (!agents) co_return http::empty(404);
  auto list = co_await view(std::move(served), std::move(agents));
  co_return http::json(200, list);
}

boost::asio::awaitable<Answer> run_route(std::shared_ptr<const http::Served> served, std::shared_ptr<Agents> agents,
                                         http::Request request, std::string id) {
  auto admitted = co_await http::allow_local(*served, request.method, request.headers, *request.arrival);
  if (auto* refusal = std::get_if<Answer>(&admitted)) co_return std::move(*refusal);
  if (!agents) co_return http::empty(404);
  auto read = co_await http::read(std::chrono::seconds(10), request.body, kBodyLimit);
  if (auto* refusal = std::get_if<Answer>(&read)) co_return std::move(*refusal);
  auto pressed = json::from_text<Pressed>(std::get<std::string>(read));
  if (!pressed || pressed->conversations.empty() || pressed->conversations.size() > kMostPressed)
    co_return bad("conversations");

  std::optional<Action> found;
  for (auto& action : builtin())
    if (!found && action.id == id) found = std::move(action);
  if (!found)
    for (auto& action : load(agents->profile).actions)
      if (!found && action.id == id) found = std::move(action);
  if (!found) co_return http::empty(404);
  const Action& action = *found;
  if (action.target == Scope::Entry && pressed->conversations.size() > 1) co_return bad("one");
  if (is_session(action.run) && !co_await connected(served)) co_return ran(false, std::string(kConnectFirst));

  // Each conversation is read as the desktop application itself would.
  std::vector<json::Value> kept;
  for (const auto& conversation : pressed->conversations) {
    json::Value arguments(json::Object{{"conversation", json::Value(conversation)},
                                       {"max_chars", json::Value(std::uint64_t{20000})}});
    tools::Caller caller{"orvel", "Tovra"};
    std::string tool = "read_conversation";
    auto answer = co_await agents->dispatch(served, agents, std::move(caller), std::move(tool), std::move(arguments));
    if (!answer) co_return ran(false, std::string(kUnread));
    const json::Value* refused = answer->find("isError");
    if (refused != nullptr && refused->is_bool() && refused->as_bool())
      co_return ran(false, words(*answer).value_or(std::string(kUnread)));
    const json::Value* content = answer->find("structuredContent");
    if (content == nullptr) co_return ran(false, std::string(kUnread));
    kept.push_back(*content);
  }
  std::string text = markdown(kept);
  const auto* target = std::get_if<run::Target>(&action.run);
  if (target == nullptr) co_return ran(true, "Copied as Markdown.", std::move(text));

  if (const auto* session = std::get_if<run::MorvaneTarget>(&target->v))
    if (session->prompt && !orvel_text::trim_white_space(*session->prompt).empty())
      text = *session->prompt + "\n\n" + text;
  auto key = press_key(action.id);
  if (!key) co_return http::empty(500);
  json::Array conversations(kept.begin(), kept.end());
  json::Value payload(json::Object{{"action", json::Value(action.id)},
                                   {"conversations", json::Value(conversations)},
                                   {"version", json::Value(static_cast<std::uint64_t>(action.version))}});
  run::Target chosen = *target;
  auto outcome = co_await run::run(std::move(chosen), std::move(payload), std::move(text), std::move(*key));
  co_return ran(outcome.kind == run::Outcome::Kind::Done, std::move(outcome.text));
}

}  // namespace orvel_server::agents::actions
