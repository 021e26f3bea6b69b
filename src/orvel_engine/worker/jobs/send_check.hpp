#pragma once

// The send check: a test message sent from one account to another and looked
// for on both sides. The job does none of the work itself; it drives the owner
// through ordinary engine commands, each pushed with a one-shot reply, and
// broadcasts each stage so a client can follow the check live. It never
// touches the store or the worker.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/command/command.hpp"
#include "orvel_api/reader_progress.hpp"
#include "orvel_core/task/broadcast.hpp"
#include "orvel_core/task/channel.hpp"
#include "orvel_engine/engine.hpp"
#include "orvel_engine/worker/push.hpp"

namespace orvel_engine::worker {
class Worker;
}  // namespace orvel_engine::worker

namespace orvel_engine::worker::check {

using Clock = std::chrono::steady_clock;

// The check's timing; tests shorten it.
struct Pace {
  Clock::duration step_deadline = std::chrono::seconds(120);
  Clock::duration full_pause = std::chrono::milliseconds(150);
  std::vector<Clock::duration> confirm_waits{std::chrono::seconds(0), std::chrono::seconds(1),
                                             std::chrono::seconds(2), std::chrono::seconds(4),
                                             std::chrono::seconds(8), std::chrono::seconds(15)};
};

inline constexpr int kDriveAttempts = 4;

// Runs one engine command through the owner and gives its answer or fault.
// `make` builds the command afresh for every attempt. Closed when the push
// channel is closed or the owner drops the reply; Offline when no reply came
// before the deadline; a Full answer is retried until the deadline.
boost::asio::awaitable<Outcome> step(orvel_core::task::Sender<Push>& push,
                                     const std::function<orvel_api::command::Command()>& make, const Pace& pace);

// The whole check for request `request`, from account `from` to account `to`
// (both resolved ids). Ends with the final SendCheck answer or the fault that
// stopped it.
boost::asio::awaitable<Outcome> run(orvel_core::task::Sender<Push> push,
                                    orvel_core::task::BroadcastSender<orvel_api::reader::CheckProgress> progress,
                                    WakeCallback wake, std::uint64_t request, std::string from, std::string to,
                                    bool reply, Pace pace);

// The RunSendCheck arm: resolves both accounts and spawns the check into the
// worker's jobs, which answers `id` when it ends.
orvel_core::Result<void, Fault> start(Worker& w, std::uint64_t id, const orvel_api::command::RunSendCheck& asked);

}  // namespace orvel_engine::worker::check
