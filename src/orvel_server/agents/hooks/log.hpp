#pragma once

// The hooks log, hooks-log.json: one firing per hook and new message with
// its state, tries, due time and result, and the position in the engine's
// arrival feed up to which new mail has been looked at. Every change is
// written whole at once, owner-only, under one mutex.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/value.hpp"
#include "orvel_server/agents/run/target.hpp"

namespace orvel_server::agents::hooks {

struct Hook;

enum class State { Running, Done, Retrying, Waiting, Failed, Unsure };

std::string_view state_name(State state);
bool finished(State state);

struct Firing {
  std::string hook;
  std::string conversation;
  std::string account;
  std::string message;
  std::string subject;
  std::string from;
  std::optional<std::string> address;
  std::string preview;
  std::int64_t at_ms = 0;
  std::int64_t arrived_ms = 0;
  State state = State::Retrying;
  std::uint32_t tries = 0;
  std::optional<std::int64_t> next_ms;
  std::optional<std::string> result;
  bool operator==(const Firing&) const = default;
};

struct Log {
  std::optional<std::int64_t> after;
  std::vector<Firing> firings;  // oldest first

  // Keeps at most 200 finished firings, dropping the oldest; unfinished
  // ones always stay.
  void trim();
  // The last firing of the pair, or none.
  Firing* find(std::string_view hook, std::string_view message);
  // Appends each firing whose pair is not in the log yet.
  void add(std::vector<Firing> fresh);
  // At opening: a firing left running runs again when its hook is a URL or
  // a session one, else it is marked unsure. True when one changed.
  bool recover(const std::vector<Hook>& hooks, std::int64_t now);
  bool operator==(const Log&) const = default;
};

// The file's text: compact, members in the log's own order.
std::string log_text(const Log& log);
// The file's text read back; none when it is not a log.
std::optional<Log> read_log_text(std::string_view text);

// The log shared by the hooks session and its firing tasks.
class Logs {
 public:
  Logs(std::filesystem::path path, Log log) : path_(std::move(path)), log_(std::move(log)) {}

  struct Guard {
    std::unique_lock<std::mutex> held;
    Log& log;
  };
  Guard lock() { return Guard{std::unique_lock(m_), log_}; }
  // Writes the log held under the guard; a failed write is dropped.
  void save(const Log& log);

  void set(std::string_view hook, std::string_view message, State state, std::optional<std::string> note,
           std::optional<std::int64_t> next);
  std::optional<Firing> tried(std::string_view hook, std::string_view message);
  void finished(std::string_view hook, std::string_view message, const run::Outcome& outcome, std::int64_t now);

 private:
  std::filesystem::path path_;
  std::mutex m_;
  Log log_;
};

}  // namespace orvel_server::agents::hooks
