#include "orvel_server/agents/actions/actions.hpp"

#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/actions/keys.hpp"
#include "orvel_server/agents/hooks/hooks.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_server::agents::actions {

namespace json = orvel_core::json;

namespace {

namespace form {

// An action as the file spells it; its run is read as a target afterwards.
struct Action {
  std::string id;
  std::uint16_t version = 1;
  std::string name;
  Scope target = Scope::Selection;
  Effect effect = Effect::Read;
  std::vector<Show> show = {Show::Menu, Show::Row, Show::Reader};
  json::Value run;
  std::optional<std::string> key;
  bool hover = false;
  std::optional<std::string> label;

  static constexpr bool json_deny_unknown = true;
  static constexpr json::FieldOpts json_fields[] = {
      {"version", {}, json::Presence::Defaulted},
      {"show", {}, json::Presence::Defaulted},
      {"run", {}, json::Presence::Required},
      {"hover", {}, json::Presence::Defaulted},
  };
};
ORVEL_RECORD(Action, id, version, name, target, effect, show, run, key, hover, label)

}  // namespace form

constexpr std::string_view kListForm = "actions.json is a list of actions: {\"actions\":[\u2026]}.";
constexpr std::size_t kMostActions = 30;

bool blank(std::string_view text) { return orvel_text::trim_white_space(text).empty(); }

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = orvel_text::decode(text, i);
    i += d.len;
    if (d.c < 0x20 || (d.c >= 0x7F && d.c <= 0x9F)) return true;
  }
  return false;
}

bool good_id(std::string_view id) {
  if (id.size() < 3 || id.size() > 64 || id.find('.') == std::string_view::npos || id.starts_with("orvel."))
    return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  return true;
}

std::string label_of(std::size_t position, const json::Value& element) {
  std::string label = "Action " + std::to_string(position);
  const json::Value* name = element.is_object() ? element.find("name") : nullptr;
  if (name != nullptr && name->is_string() && !blank(name->as_string()))
    label += " (" + hooks::quoted(orvel_text::trim_white_space(name->as_string())) + ")";
  return label;
}

json::Value shown(const std::vector<Show>& show) {
  json::Array out;
  for (Show s : show) out.emplace_back(name_of(s));
  return json::Value(out);
}

}  // namespace

std::string_view name_of(Scope scope) { return json::enum_texts<Scope>[static_cast<std::size_t>(scope)]; }
std::string_view name_of(Effect effect) { return json::enum_texts<Effect>[static_cast<std::size_t>(effect)]; }
std::string_view name_of(Show show) { return json::enum_texts<Show>[static_cast<std::size_t>(show)]; }

std::vector<Show> everywhere() { return {Show::Menu, Show::Row, Show::Reader}; }

std::vector<Action> builtin() {
  Action morvane{.id = "orvel.send-to-morvane",
                 .version = 1,
                 .name = "Send to Morvane",
                 .target = Scope::Selection,
                 .effect = Effect::Read,
                 .show = everywhere(),
                 .run = run::Target{run::MorvaneTarget{"new", "The person sent you this from Tovra."}},
                 .key = std::nullopt,
                 .hover = true,
                 .label = "Morvane"};
  Action copy{.id = "orvel.copy-markdown",
              .version = 1,
              .name = "Copy as Markdown",
              .target = Scope::Selection,
              .effect = Effect::Read,
              .show = everywhere(),
              .run = Clipboard{},
              .key = std::nullopt,
              .hover = false,
              .label = std::nullopt};
  std::vector<Action> out;
  out.push_back(std::move(morvane));
  out.push_back(std::move(copy));
  return out;
}

orvel_core::Result<json::Value, std::string> to_value(const Action& action) {
  const auto* target = std::get_if<run::Target>(&action.run);
  if (target == nullptr) return orvel_core::Err(std::string("the clipboard is built in"));
  json::Object fields{{"effect", json::Value(name_of(action.effect))},
                      {"id", json::Value(action.id)},
                      {"name", json::Value(action.name)},
                      {"run", run::to_value(*target)},
                      {"show", shown(action.show)},
                      {"target", json::Value(name_of(action.target))},
                      {"version", json::Value(static_cast<std::uint64_t>(action.version))}};
  if (action.key) fields.push_back({"key", json::Value(*action.key)});
  if (action.hover) fields.push_back({"hover", json::Value(true)});
  if (action.label) fields.push_back({"label", json::Value(*action.label)});
  return json::Value(fields);
}

orvel_core::Result<std::string, std::string> file_text(const std::vector<Action>& actions) {
  json::Array list;
  for (const auto& action : actions) {
    auto value = to_value(action);
    if (!value) return orvel_core::Err(std::move(value.error()));
    list.push_back(std::move(*value));
  }
  return hooks::pretty(json::Value(json::Object{{"actions", json::Value(list)}}));
}

orvel_core::Result<std::vector<Action>, std::string> parse(const json::Value& value) {
  if (!value.is_object()) return orvel_core::Err(std::string(kListForm));
  // The tree keeps its members in ascending byte order.
  for (const auto& field : value.as_object())
    if (field.key != "actions")
      return orvel_core::Err("actions.json has no \"" + std::string(field.key) + "\"; it takes \"actions\".");
  const json::Value* list = value.find("actions");
  if (list == nullptr || !list->is_array()) return orvel_core::Err(std::string(kListForm));
  std::vector<Action> out;
  std::size_t position = 0;
  for (const auto& element : list->as_array()) {
    ++position;
    const std::string label = label_of(position, element);
    if (out.size() >= kMostActions) return orvel_core::Err(label + ": Only 30 actions can be added.");
    auto read = json::from_value<form::Action>(element);
    if (!read) return orvel_core::Err(label + ": " + read.error().text() + ".");
    form::Action& a = *read;
    if (!good_id(a.id))
      return orvel_core::Err(label +
                             ": An action's id is 3 to 64 characters of a\u2013z, 0\u20139, \".\" and \"-\", with a "
                             "\".\" in it; ids starting with \"orvel.\" are Tovra's own.");
    for (const auto& earlier : out)
      if (earlier.id == a.id)
        return orvel_core::Err(label + ": An action's id must be different from every other action's.");
    if (blank(a.name) || orvel_text::count_chars(a.name) > 60)
      return orvel_core::Err(label + ": An action's name must be 1 to 60 characters.");
    if (has_control(a.name)) return orvel_core::Err(label + ": An action's name can't have control characters.");
    if (a.version == 0) return orvel_core::Err(label + ": An action's version is 1 to 65535.");
    if (a.show.empty())
      return orvel_core::Err(label + ": An action shows in at least one of \"menu\", \"row\" or \"reader\".");
    if (a.effect == Effect::Irreversible || a.effect == Effect::Submit)
      return orvel_core::Err(label + ": Tovra runs actions that read or change what can be put back; this one is " +
                             std::string(name_of(a.effect)) + ".");
    auto target = run::read_target(a.run);
    if (!target) return orvel_core::Err(label + ": " + target.error() + ".");
    if (auto problem = run::check(*target)) return orvel_core::Err(label + ": " + *problem);
    if (a.label) {
      if (blank(*a.label) || orvel_text::count_chars(*a.label) > 14 || has_control(*a.label))
        return orvel_core::Err(label + ": An action's label is 1 to 14 characters.");
    } else if (a.hover && orvel_text::count_chars(a.name) > 14) {
      return orvel_core::Err(label +
                             ": A button under the pointer needs a label of 14 characters at most; its name is longer.");
    }
    if (a.key) {
      std::vector<KeyHolder> earlier;
      for (const auto& accepted : out)
        if (accepted.key) earlier.push_back({*accepted.key, accepted.name});
      auto key = check_key(label, *a.key, earlier);
      if (!key) return orvel_core::Err(std::move(key.error()));
      a.key = std::move(*key);
    }
    out.push_back(Action{.id = std::move(a.id),
                         .version = a.version,
                         .name = std::move(a.name),
                         .target = a.target,
                         .effect = a.effect,
                         .show = std::move(a.show),
                         .run = std::move(*target),
                         .key = std::move(a.key),
                         .hover = a.hover,
                         .label = std::move(a.label)});
  }
  return out;
}

Loaded load(const std::filesystem::path& profile) {
  bool missing = false;
  auto text = hooks::read_whole(profile / "actions.json", missing);
  if (!text) {
    if (missing) return {};
    return {{}, std::string("actions.json couldn't be read.")};
  }
  auto value = json::parse(*text);
  if (!value) return {{}, "actions.json isn't valid: " + value.error().text() + "."};
  auto actions = parse(*value);
  if (!actions) return {{}, std::move(actions.error())};
  return {std::move(*actions), std::nullopt};
}

orvel_core::Result<void, std::error_code> write(const std::filesystem::path& path, std::string_view bytes) {
  return hooks::write(path, bytes);
}

std::optional<std::string> words(const json::Value& answer) {
  const json::Value* content = answer.is_object() ? answer.find("content") : nullptr;
  if (content == nullptr || !content->is_array() || content->as_array().empty()) return std::nullopt;
  const json::Value& first = content->as_array()[0];
  const json::Value* text = first.is_object() ? first.find("text") : nullptr;
  if (text == nullptr || !text->is_string()) return std::nullopt;
  return std::string(text->as_string());
}

}  // namespace orvel_server::agents::actions
