// The send check's job body and its start.

#include "orvel_engine/worker/jobs/send_check.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "orvel_api/fault_client.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/worker.hpp"

namespace orvel_engine::worker::check {

namespace cmd = orvel_api::command;
namespace task = orvel_core::task;
using orvel_api::answer::Answer;
using orvel_api::mail::Outgoing;
using orvel_core::Err;
using orvel_core::Result;

namespace {

Fault delivery_not_confirmed() {
  return orvel_api::fault::client_fault(orvel_source::FailureKind::Unavailable, "deliveryNotConfirmed");
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Whether the provider has yet to take the message: drive it again.
enum class Drive { Again, Taken, Refused };
Drive drive_needed(const Outgoing& out) {
  if (one_of(out.state, {"held", "submitting", "uncertain", "unconfirmed"})) return Drive::Again;
  if (out.state == "accepted")
    return one_of(out.filing, {"pending", "deciding", "uncertain"}) ? Drive::Again : Drive::Taken;
  return Drive::Refused;
}

// Broadcasts a stage; a stage nobody listens to is dropped and wakes no one.
struct Reporter {
  task::BroadcastSender<orvel_api::reader::CheckProgress>& progress;
  const WakeCallback& wake;
  std::uint64_t request;

  void operator()(std::optional<std::int64_t> action, std::string state) const {
    if (progress.send(orvel_api::reader::CheckProgress{request, action, std::move(state)}) > 0 && wake) wake();
  }
};

// The submission a command answered with, or Invalid.
Result<Outgoing, Fault> submission(Outcome outcome) {
  if (!outcome) return Err(std::move(outcome).error());
  auto* s = std::get_if<Answer::Submission>(&outcome->v);
  if (!s) return Err(Fault(Fault::Invalid{}));
  return std::move(s->value);
}

}  // namespace

boost::asio::awaitable<Outcome> step(task::Sender<Push>& push, const std::function<cmd::Command()>& make,
                                     const Pace& pace) {
  // Every awaited call below is made into a named local first: temporaries
  // inside a co_await expression are not safe with this compiler.
  const auto deadline = Clock::now() + pace.step_deadline;
  for (;;) {
    auto [tx, rx] = task::oneshot<Outcome>();
    Push pushed(Push::Run{make(), std::move(tx)});
    auto sending = push.async_send(std::move(pushed));
    auto sent = co_await std::move(sending);
    if (!sent) co_return Err(Fault(Fault::Closed{}));
    auto racing = task::select(task::wait(rx), task::sleep_until(deadline));
    auto got = co_await std::move(racing);
    if (got.index() == 1) co_return Err(Fault(Fault::Offline{}));
    auto replied = std::move(std::get<0>(got));
    if (!replied) co_return Err(Fault(Fault::Closed{}));
    Outcome outcome = std::move(*replied);
    if (!outcome && std::holds_alternative<Fault::Full>(outcome.error().v) && Clock::now() < deadline) {
      auto pause = task::sleep(pace.full_pause);
      co_await std::move(pause);
      // A retry sent after the deadline could only time out: the owner's
      // Full is the step's answer then.
      if (Clock::now() >= deadline) co_return outcome;
      continue;
    }
    co_return outcome;
  }
}

boost::asio::awaitable<Outcome> run(task::Sender<Push> push,
                                    task::BroadcastSender<orvel_api::reader::CheckProgress> progress,
                                    WakeCallback wake, std::uint64_t request, std::string from, std::string to,
                                    bool reply, Pace pace) {
  const Reporter report{progress, wake, request};
  report(std::nullopt, "starting");

  // Each step's command maker and awaited call are named locals (see step).
  const std::function<cmd::Command()> begin = [&] { return cmd::Command(cmd::BeginSendCheck{from, to, reply}); };
  auto beginning = step(push, begin, pace);
  auto begun = submission(co_await std::move(beginning));
  if (!begun) co_return Err(std::move(begun).error());
  Outgoing kept = std::move(*begun);
  const std::int64_t id = kept.id;
  report(id, "held");

  // The undo hold ends at due_ms; driving earlier would only be refused.
  const std::int64_t left = kept.due_ms - orvel_core::time::now_ms();
  auto hold = task::sleep(std::chrono::milliseconds(std::max<std::int64_t>(left, 0) + 1));
  co_await std::move(hold);

  const std::function<cmd::Command()> drive = [&] { return cmd::Command(cmd::DriveOutgoing{id}); };
  for (int attempt = 0; attempt < kDriveAttempts; ++attempt) {
    const Drive d = drive_needed(kept);
    if (d == Drive::Taken) break;
    if (d == Drive::Refused) co_return Err(Fault(Fault::ServerRefused{}));
    auto driving = step(push, drive, pace);
    auto driven = submission(co_await std::move(driving));
    if (!driven) co_return Err(std::move(driven).error());
    if (driven->state == "unconfirmed") co_return Err(delivery_not_confirmed());
    kept = std::move(*driven);
    report(id, kept.state);
  }
  if (kept.state != "accepted") co_return Err(Fault(Fault::ServerRefused{}));

  report(id, "syncing");
  const bool both = to != from;
  for (int side = 0; side < (both ? 2 : 1); ++side) {
    const std::string& account = side == 0 ? from : to;
    const std::function<cmd::Command()> sync = [&] { return cmd::Command(cmd::SyncPages{account, 1}); };
    auto syncing = step(push, sync, pace);
    auto synced = co_await std::move(syncing);
    if (!synced) co_return Err(std::move(synced).error());
  }

  report(id, "checking");
  const std::function<cmd::Command()> confirm = [&] { return cmd::Command(cmd::ConfirmSendCheck{id}); };
  for (auto wait : pace.confirm_waits) {
    if (wait > Clock::duration::zero()) {
      auto pause = task::sleep(wait);
      co_await std::move(pause);
    }
    auto looking = step(push, confirm, pace);
    auto seen = co_await std::move(looking);
    if (!seen) co_return Err(std::move(seen).error());
    auto* found = std::get_if<Answer::SendCheck>(&seen->v);
    if (found && found->sent && found->inbox && found->threads) {
      report(id, "confirmed");
      co_return std::move(*seen);
    }
  }
  co_return Err(delivery_not_confirmed());
}

namespace {

boost::asio::awaitable<Done> check_job(std::uint64_t id, task::Sender<Push> push,
                                       task::BroadcastSender<orvel_api::reader::CheckProgress> progress,
                                       WakeCallback wake, std::string from, std::string to, bool reply, Pace pace) {
  auto body = run(std::move(push), std::move(progress), std::move(wake), id, std::move(from), std::move(to), reply,
                  std::move(pace));
  Outcome outcome = co_await std::move(body);
  co_return Done(Done::Answered{id, std::move(outcome)});
}

}  // namespace

Result<void, Fault> start(Worker& w, std::uint64_t id, const cmd::RunSendCheck& asked) {
  ORVEL_TRY_ASSIGN(auto from, w.sync().account_id(asked.from));
  ORVEL_TRY_ASSIGN(auto to, w.sync().account_id(asked.to));
  // Replying to oneself would leave nothing to confirm on the other side.
  if (from == to && asked.reply) return Err(Fault(Fault::Invalid{}));
  auto* rt = task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  w.jobs.spawn(rt->executor(),
               check_job(id, w.push_sender, w.checks, w.wake, std::move(from), std::move(to), asked.reply, Pace{}));
  return {};
}

}  // namespace orvel_engine::worker::check
