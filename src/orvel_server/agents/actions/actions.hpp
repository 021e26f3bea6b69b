#pragma once

// The person's desktop actions: buttons of the desktop application, each run
// only when pressed, on the conversations it is pressed on. The records, the
// two built-in actions, the checks every action passes, and actions.json of
// the profile, read afresh on every use and written whole.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/describe.hpp>

#include "orvel_core/json/describe.hpp"
#include "orvel_core/json/value.hpp"
#include "orvel_core/result.hpp"
#include "orvel_server/agents/run/target.hpp"

namespace orvel_server::agents::actions {

// What an action works on: one conversation, or one or more.
enum class Scope : std::uint8_t { Entry, Selection };
BOOST_DESCRIBE_ENUM(Scope, Entry, Selection)

// What an action does to mail; only the first two are run.
enum class Effect : std::uint8_t { Read, DesiredSet, Irreversible, Submit };
BOOST_DESCRIBE_ENUM(Effect, Read, DesiredSet, Irreversible, Submit)

// Where an action shows: the command palette, a conversation's menu, the
// open conversation's More menu.
enum class Show : std::uint8_t { Menu, Row, Reader };
BOOST_DESCRIBE_ENUM(Show, Menu, Row, Reader)

// The built-in copy of the conversations to the clipboard as Markdown.
struct Clipboard {
  bool operator==(const Clipboard&) const = default;
};

using Run = std::variant<run::Target, Clipboard>;

struct Action {
  std::string id;
  std::uint16_t version = 1;
  std::string name;
  Scope target = Scope::Selection;
  Effect effect = Effect::Read;
  std::vector<Show> show;
  Run run;
  std::optional<std::string> key;  // in its normal form
  bool hover = false;
  std::optional<std::string> label;
  bool operator==(const Action&) const = default;
};

struct Loaded {
  std::vector<Action> actions;         // empty whenever there is a problem
  std::optional<std::string> problem;  // why the file is not used
};

std::string_view name_of(Scope scope);
std::string_view name_of(Effect effect);
std::string_view name_of(Show show);

// Menu, row, reader.
std::vector<Show> everywhere();
// "Send to Morvane" and "Copy as Markdown", a new list each call.
std::vector<Action> builtin();

// The action's JSON form, members sorted; the clipboard copy has none.
orvel_core::Result<orvel_core::json::Value, std::string> to_value(const Action& action);
// The file's text: {"actions":[...]} with two spaces of indentation.
orvel_core::Result<std::string, std::string> file_text(const std::vector<Action>& actions);

// The actions of a whole file's value (or of set_actions' arguments without
// "confirm"), checked, or the first problem's message.
orvel_core::Result<std::vector<Action>, std::string> parse(const orvel_core::json::Value& value);
// actions.json of the profile; a missing file is no problem. Never fails.
Loaded load(const std::filesystem::path& profile);
// Replaces the file through a temporary file beside it, owner-only.
orvel_core::Result<void, std::error_code> write(const std::filesystem::path& path, std::string_view bytes);

// The text of a tool answer's first content item, when it has one.
std::optional<std::string> words(const orvel_core::json::Value& answer);

}  // namespace orvel_server::agents::actions

template <>
inline constexpr std::array<std::string_view, 2> orvel_core::json::enum_texts<orvel_server::agents::actions::Scope> = {
    "entry", "selection"};
template <>
inline constexpr std::array<std::string_view, 4> orvel_core::json::enum_texts<orvel_server::agents::actions::Effect> = {
    "read", "desired_set", "irreversible", "submit"};
template <>
inline constexpr std::array<std::string_view, 3> orvel_core::json::enum_texts<orvel_server::agents::actions::Show> = {
    "menu", "row", "reader"};
