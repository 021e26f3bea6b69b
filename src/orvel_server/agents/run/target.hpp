#pragma once

// What a hook or a desktop action runs: a program on this computer, a POST
// to a loopback URL, or a message to a session of the local Morvane agent
// server. The record, its JSON form, the checks a target passes before it is
// saved or run, and the small texts that running derives. No I/O; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel_core/json/value.hpp"
#include "orvel_core/result.hpp"

namespace orvel_server::agents::run {

// A session of the agent server: "new" for a session per run, or the id of
// an existing one. The prompt is folded into the run's text by the caller.
struct MorvaneTarget {
  std::string session;
  std::optional<std::string> prompt;
  bool operator==(const MorvaneTarget&) const = default;
};

struct Target {
  struct Command {
    std::vector<std::string> parts;  // the program's full path, then its arguments
    bool operator==(const Command&) const = default;
  };
  struct Url {
    std::string url;
    bool operator==(const Url&) const = default;
  };
  std::variant<Command, Url, MorvaneTarget> v;
  bool operator==(const Target&) const = default;
};

// {"command":[...]}, {"url":"..."} or {"morvane":{"prompt":...,"session":...}}.
orvel_core::json::Value to_value(const Target& target);
// The target in a JSON value, or a description of the fault naming the key.
orvel_core::Result<Target, std::string> read_target(const orvel_core::json::Value& value);

// Whether the authority of an http or https URL's text names a user or a
// password: text before its last "@" other than nothing or a lone ":".
bool names_a_user(std::string_view text);

// Nothing when the target may be saved and run, else the first failing
// rule's message.
std::optional<std::string> check(const Target& target);

// "orvel_" and the first 13 bytes of SHA-256 of "{purpose}:{key}" in hex.
std::string derived(std::string_view key, std::string_view purpose);

// The first line that is not blank, trimmed, cut after `limit` characters.
std::optional<std::string> first_line(std::string_view text, std::size_t limit);

// How a run ended, with one text for the person.
struct Outcome {
  enum class Kind { Done, Failed, Retry };
  Kind kind = Kind::Failed;
  std::string text;
  static Outcome done(std::string t) { return {Kind::Done, std::move(t)}; }
  static Outcome failed(std::string t) { return {Kind::Failed, std::move(t)}; }
  static Outcome retry(std::string t) { return {Kind::Retry, std::move(t)}; }
  bool operator==(const Outcome&) const = default;
};

}  // namespace orvel_server::agents::run
