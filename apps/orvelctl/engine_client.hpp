#pragma once

// The command line's client of the engine running in this process: it submits
// one command at a time and waits for the reply carrying its id, never without
// a deadline. Used by one thread, the command's.

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_api/accounts_directory.hpp"
#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/broadcast.hpp"
#include "orvel_core/task/channel.hpp"
#include "orvel_engine/engine.hpp"
#include "orvelctl/engine_session.hpp"

namespace orvelctl::engine {

// What the engine's wake callback puts into the capacity-1 wake channel.
using Wake = std::monostate;

// How long a request may wait for its reply, counted from its submission.
inline constexpr std::chrono::seconds kRequestLimit{120};
inline constexpr std::chrono::seconds kSyncLimit{1800};
std::chrono::seconds request_limit(const orvel_api::command::Command& command);

class Client {
 public:
  Client(
      std::unique_ptr<orvel_engine::Engine> engine, orvel_core::task::Receiver<Wake> wake,
      std::filesystem::path profile, Instant started,
      std::optional<orvel_core::task::BroadcastReceiver<orvel_api::profile::RepairProgress>> repair,
      bool diagnose_http, std::ostream& out);

  // The next event that arrives before `deadline`, or nothing.
  std::optional<orvel_api::answer::Event> next(Instant deadline);

  // Submits `command` and waits for its reply; events of any other kind that
  // arrive meanwhile are dropped. The error is the refusal's or the reply's
  // fault text, or "engine request timed out".
  orvel_core::Result<std::pair<std::uint64_t, orvel_api::answer::Answer>, std::string> ask_id(
      orvel_api::command::Command command);

  orvel_core::Result<orvel_api::accounts::DirectoryPage, std::string> directory();

  // Gives the engine back to the session, which joins it.
  std::unique_ptr<orvel_engine::Engine> take_engine() { return std::move(engine_); }

  orvel_engine::Engine& engine() { return *engine_; }
  const std::filesystem::path& profile() const { return profile_; }
  Instant started() const { return started_; }
  // Present only for app-launch.
  std::optional<orvel_core::task::BroadcastReceiver<orvel_api::profile::RepairProgress>>& repair() {
    return repair_;
  }
  bool diagnose_http() const { return diagnose_http_; }
  // Where commands print their lines.
  std::ostream& out() { return out_; }

 private:
  std::unique_ptr<orvel_engine::Engine> engine_;
  orvel_core::task::Receiver<Wake> wake_;
  std::filesystem::path profile_;
  Instant started_;
  std::optional<orvel_core::task::BroadcastReceiver<orvel_api::profile::RepairProgress>> repair_;
  bool diagnose_http_;
  std::ostream& out_;
};

// The first account, in directory order, named or with the id `word`.
const orvel_api::accounts::Account* find_account(const orvel_api::accounts::DirectoryPage& directory,
                                                 std::string_view word);

// The word after the first `name` that has one; nothing when `name` is absent
// or only last.
std::optional<std::string_view> opt(Words words, std::string_view name);

// The value of `name` as whole milliseconds (an optional "+", then digits), or
// `fallback` when the option has no value; the integer-parse error otherwise.
orvel_core::Result<std::chrono::nanoseconds, std::string> ms(Words words, std::string_view name,
                                                             std::chrono::milliseconds fallback);

// Sorts `samples` and prints "LABEL n=N p50_ms=.. p95_ms=.. max_ms=.." on
// `out`; nothing for no samples.
void times(std::ostream& out, std::string_view label, std::vector<double>& samples);

}  // namespace orvelctl::engine
