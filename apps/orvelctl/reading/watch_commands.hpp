#pragma once

// `watch`: keeps the engine running and prints, one line per happening, what
// it broadcasts (read-model changes, account sync states, outgoing mail, and
// recoveries after falling behind), while driving it on a timetable:
// foreground and background switches, a check for new mail, sync estimates,
// trouble reports, and a stall that fills the engine's request limit. Never
// waits for events longer than 200 ms, so the timetable keeps its times.

#include <cstdint>
#include <optional>
#include <string>

#include "orvel_api/accounts_directory.hpp"
#include "orvel_api/answer/notice.hpp"
#include "orvel_api/mail_change.hpp"
#include "orvel_core/task/broadcast.hpp"
#include "orvelctl/command_clock.hpp"
#include "orvelctl/reading/view_commands.hpp"

namespace orvelctl::engine {

// The engine's broadcast of outgoing mail changes, as the watch reads it.
class OutgoingFeed {
 public:
  virtual ~OutgoingFeed() = default;
  virtual void subscribe() = 0;
  // The next change without waiting; nothing when none is waiting, or when
  // the receiver fell behind or was closed.
  virtual std::optional<orvel_api::mail::OutgoingChange> try_next() = 0;
};

// The feed of a running command's engine.
class EngineOutgoing final : public OutgoingFeed {
 public:
  explicit EngineOutgoing(Client& client) : client_(client) {}
  void subscribe() override;
  std::optional<orvel_api::mail::OutgoingChange> try_next() override;

 private:
  Client& client_;
  std::optional<orvel_core::task::BroadcastReceiver<orvel_api::mail::OutgoingChange>> receiver_;
};

// The lines of the watch, each without its line feed.
std::string projection_line(const orvel_api::answer::Notice::Changed& changed);
std::string account_notice_line(std::uint64_t t_ms, const orvel_api::answer::Notice::Account& notice);
std::string outgoing_line(const orvel_api::mail::OutgoingChange& change);
std::string eta_line(std::uint64_t t_ms, const orvel_api::accounts::Account& account);
// `wall_ms`: the wall clock, for the time left to the trouble's next attempt.
std::string trouble_line(std::uint64_t t_ms, const orvel_api::accounts::Account& account, std::int64_t wall_ms);

// `args`: the words after "watch".
Outcome watch_with(Link& link, OutgoingFeed& outgoing, WaitClock& clock, Words args);

// The word table's handler.
Outcome watch(Call& call);

}  // namespace orvelctl::engine
