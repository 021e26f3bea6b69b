#pragma once

// The person's hooks on new mail, kept in hooks.json of the profile: each a
// name, conditions on the new message and a target to run. Reading and
// checking the file, replacing one of the module's files safely, and the
// small decisions the hooks session makes with a hook.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "orvel_core/json/value.hpp"
#include "orvel_core/result.hpp"
#include "orvel_server/agents/hooks/log.hpp"
#include "orvel_server/agents/run/target.hpp"

namespace orvel_server::agents::hooks {

// Every condition present must hold; none present matches every message.
struct When {
  std::optional<std::string> from;   // an address, or "@" and a domain
  std::optional<std::string> label;  // a label's or folder's name, or its mailbox id
  std::optional<std::string> search;
  std::optional<bool> important;
  bool operator==(const When&) const = default;
};

struct Hook {
  std::string name;
  When when;
  run::Target run;
  bool off = false;
  bool operator==(const Hook&) const = default;
};

struct Loaded {
  std::vector<Hook> hooks;             // empty whenever there is a problem
  std::optional<std::string> problem;  // why the file is not used
};

orvel_core::json::Value to_value(const Hook& hook);
orvel_core::json::Value to_value(const When& when);

// The hooks of a whole file's value (or of set_hooks' arguments), checked,
// or the first problem's message.
orvel_core::Result<std::vector<Hook>, std::string> parse(const orvel_core::json::Value& value);
// hooks.json of the profile; a missing file is no problem. Never fails.
Loaded load(const std::filesystem::path& profile);
// The file's text: {"hooks":[...]} with two spaces of indentation.
std::string file_text(const std::vector<Hook>& hooks);

// Replaces the file through a temporary file beside it (its extension
// replaced by "tmp"), owner-only, synced, then renamed over it.
orvel_core::Result<void, std::error_code> write(const std::filesystem::path& path, std::string_view bytes);

// The whole of a file of the module; none when it can't be read, with
// `missing` set when it does not exist.
std::optional<std::string> read_whole(const std::filesystem::path& path, bool& missing);

// A value as JSON with two spaces of indentation, no line feed at the end.
std::string pretty(const orvel_core::json::Value& value);

// Whether a hook's `from` holds for a sender address (none never matches).
bool from_matches(std::string_view from, const std::optional<std::string>& address);

// What a hook sends to an agent-server session for a firing.
std::string told(const Hook& hook, const Firing& firing);

// A name in double quotes, with quotes, backslashes and unprintable
// characters escaped, as the files' messages show it.
std::string quoted(std::string_view name);

// The label of the element at `position` (from 1) in parse's messages.
std::string label_of(std::size_t position, const orvel_core::json::Value& element);

}  // namespace orvel_server::agents::hooks
