// The send check driven against a scripted owner: which commands it pushes,
// which stages it broadcasts and how each step's failures end the check.

#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/jobs/send_check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>

#include "orvel_api/command/kinds.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "source_synthetic/synthetic.hpp"

namespace orvel_engine::worker {
namespace send_check_test {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
namespace task = orvel_core::task;
using namespace std::chrono_literals;
using orvel_api::answer::Answer;
using orvel_api::reader::CheckProgress;
using orvel_core::Err;

// What the scripted owner answers to the n-th command of a kind (counted
// from 0); none drops the reply without answering.
using Script = std::function<std::optional<Outcome>(std::string_view kind, int nth)>;

std::string_view kind_of(const cmd::Command& c) { return cmd::row_of(c).name; }

// Answers pushed commands until every push sender is gone; gives the kinds
// it saw, in order, with the account of each SyncPages.
asio::awaitable<std::vector<std::string>> owner(task::Receiver<Push> rx, Script script) {
  std::vector<std::string> seen;
  std::map<std::string, int, std::less<>> counts;
  while (auto push = co_await rx.async_recv()) {
    auto* run = std::get_if<Push::Run>(&push->v);
    if (!run) continue;
    std::string kind(kind_of(run->command));
    if (auto* s = std::get_if<cmd::SyncPages>(&run->command.v)) kind += " " + s->account;
    seen.push_back(kind);
    auto answer = script(kind_of(run->command), counts[std::string(kind_of(run->command))]++);
    if (answer) run->reply.send(std::move(*answer));
  }
  co_return seen;
}

orvel_api::mail::Outgoing outgoing(std::string state, std::string filing = "none") {
  orvel_api::mail::Outgoing o;
  o.id = 41;
  o.state = std::move(state);
  o.filing = std::move(filing);
  o.due_ms = orvel_core::time::now_ms();  // the hold is over
  return o;
}

Outcome submission(std::string state, std::string filing = "none") {
  return Answer(Answer::Submission{outgoing(std::move(state), std::move(filing))});
}
Outcome confirmed(bool threads = true) { return Answer(Answer::SendCheck{true, true, threads}); }

// A script that takes the message at once and confirms it on the first look.
Script happy(std::string drive_state = "accepted", std::string drive_filing = "none") {
  return [=](std::string_view kind, int) -> std::optional<Outcome> {
    if (kind == "BeginSendCheck") return submission("held");
    if (kind == "DriveOutgoing") return submission(drive_state, drive_filing);
    if (kind == "SyncPages") return Outcome(Answer(Answer::NoChange{}));
    if (kind == "ConfirmSendCheck") return confirmed();
    return Outcome(Err(Fault(Fault::Invalid{})));
  };
}

check::Pace quick() {
  check::Pace p;
  p.step_deadline = 400ms;
  p.full_pause = 5ms;
  p.confirm_waits = {0ms, 1ms, 1ms, 1ms, 1ms, 1ms};
  return p;
}

struct Ran {
  Outcome outcome = Err(Fault(Fault::Closed{}));
  std::vector<std::string> commands;
  std::vector<CheckProgress> stages;
  int wakes = 0;
};

Ran run_check(Script script, std::string from = "a", std::string to = "b", bool reply = false,
              bool listen = true, check::Pace pace = quick()) {
  auto rt = task::Runtime::build({});
  EXPECT_TRUE(rt);
  auto [push_tx, push_rx] = task::channel<Push>(kPushQueue);
  auto [progress_tx, progress_rx] = task::broadcast<CheckProgress>(128);
  std::optional<task::BroadcastReceiver<CheckProgress>> listener;
  if (listen) listener.emplace(std::move(progress_rx));
  else { auto dropped = std::move(progress_rx); }
  auto wakes = std::make_shared<std::atomic<int>>(0);
  auto handle = (*rt)->spawn(owner(std::move(push_rx), std::move(script)));
  Ran ran;
  ran.outcome = (*rt)->block_on(check::run(std::move(push_tx), std::move(progress_tx), [wakes] { ++*wakes; }, 7,
                                           from, to, reply, pace));
  auto seen = handle.blocking_join();
  EXPECT_TRUE(seen);
  if (seen) ran.commands = std::move(*seen);
  if (listener)
    for (auto got = listener->blocking_recv(); got; got = listener->blocking_recv()) ran.stages.push_back(*got);
  ran.wakes = wakes->load();
  (*rt)->shutdown();
  return ran;
}

std::vector<std::string> states(const Ran& r) {
  std::vector<std::string> out;
  for (const auto& s : r.stages) out.push_back(s.state);
  return out;
}

bool is_delivery_failure(const Outcome& o) {
  if (o) return false;
  auto* p = std::get_if<Fault::Provider>(&o.error().v);
  return p && p->value.reason == "deliveryNotConfirmed" && p->value.domain == "client" &&
         p->value.kind == orvel_source::FailureKind::Unavailable;
}

TEST(SendCheck, ConfirmedCheckReportsEveryStageInOrder) {
  auto ran = run_check(happy());
  ASSERT_TRUE(ran.outcome);
  EXPECT_EQ(*ran.outcome, Answer(Answer::SendCheck{true, true, true}));
  EXPECT_EQ(ran.commands, (std::vector<std::string>{"BeginSendCheck", "DriveOutgoing", "SyncPages a", "SyncPages b",
                                                    "ConfirmSendCheck"}));
  EXPECT_EQ(states(ran), (std::vector<std::string>{"starting", "held", "accepted", "syncing", "checking", "confirmed"}));
  ASSERT_EQ(ran.stages.size(), 6u);
  EXPECT_EQ(ran.stages[0].action_id, std::nullopt);
  for (std::size_t i = 1; i < ran.stages.size(); ++i) EXPECT_EQ(ran.stages[i].action_id, std::optional<std::int64_t>(41));
  for (const auto& s : ran.stages) EXPECT_EQ(s.request, 7u);
  EXPECT_EQ(ran.wakes, 6);
}

TEST(SendCheck, OneAccountSyncsOnceAndNobodyListeningWakesNobody) {
  auto ran = run_check(happy(), "a", "a", false, /*listen=*/false);
  ASSERT_TRUE(ran.outcome);
  EXPECT_EQ(ran.commands, (std::vector<std::string>{"BeginSendCheck", "DriveOutgoing", "SyncPages a",
                                                    "ConfirmSendCheck"}));
  EXPECT_EQ(ran.wakes, 0);
}

TEST(SendCheck, DrivingFollowsTheMessageState) {
  struct Case {
    std::string name;
    std::string begun_state, begun_filing;  // what BeginSendCheck answers
    std::string driven_state, driven_filing;  // what every DriveOutgoing answers
    int drives;                           // DriveOutgoing commands issued
    std::string ended;                    // "ok", "refused", "delivery"
  };
  std::vector<Case> cases = {
      {"held then accepted", "held", "none", "accepted", "none", 1, "ok"},
      {"already taken is not driven", "accepted", "filed", "", "", 0, "ok"},
      {"accepted but filing pending is driven", "accepted", "pending", "accepted", "done", 1, "ok"},
      {"stays submitting: four drives", "held", "none", "submitting", "none", 4, "refused"},
      {"filing never settles still goes on", "held", "none", "accepted", "deciding", 4, "ok"},
      {"unconfirmed ends at once", "held", "none", "unconfirmed", "none", 1, "delivery"},
      {"a failed message is not driven", "failed", "none", "", "", 0, "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ran = run_check([&](std::string_view kind, int) -> std::optional<Outcome> {
      if (kind == "BeginSendCheck") return submission(c.begun_state, c.begun_filing);
      if (kind == "DriveOutgoing") return submission(c.driven_state, c.driven_filing);
      return happy()(kind, 0);
    });
    EXPECT_EQ(std::count(ran.commands.begin(), ran.commands.end(), "DriveOutgoing"), c.drives);
    if (c.ended == "ok") {
      EXPECT_TRUE(ran.outcome);
    } else if (c.ended == "refused") {
      ASSERT_FALSE(ran.outcome);
      EXPECT_TRUE(std::holds_alternative<Fault::ServerRefused>(ran.outcome.error().v));
      EXPECT_EQ(std::count(ran.commands.begin(), ran.commands.end(), "SyncPages a"), 0);
    } else {
      EXPECT_TRUE(is_delivery_failure(ran.outcome));
    }
  }
}

TEST(SendCheck, StepFailuresEndTheCheck) {
  struct Case {
    std::string name;
    Script script;
    std::function<bool(const Fault&)> expected;
    std::vector<std::string> stages;
  };
  auto begin_answers = [](std::optional<Outcome> answer) -> Script {
    return [answer](std::string_view kind, int) -> std::optional<Outcome> {
      if (kind == "BeginSendCheck") return answer;
      return happy()(kind, 0);
    };
  };
  std::vector<Case> cases = {
      {"begin refused", begin_answers(Outcome(Err(Fault(Fault::Busy{})))),
       [](const Fault& f) { return std::holds_alternative<Fault::Busy>(f.v); }, {"starting"}},
      {"begin answers something else", begin_answers(Outcome(Answer(Answer::NoChange{}))),
       [](const Fault& f) { return std::holds_alternative<Fault::Invalid>(f.v); }, {"starting"}},
      {"reply dropped", begin_answers(std::nullopt),
       [](const Fault& f) { return std::holds_alternative<Fault::Closed>(f.v); }, {"starting"}},
      {"sync fails",
       [](std::string_view kind, int) -> std::optional<Outcome> {
         if (kind == "SyncPages") return Outcome(Err(Fault(Fault::Offline{})));
         return happy()(kind, 0);
       },
       [](const Fault& f) { return std::holds_alternative<Fault::Offline>(f.v); },
       {"starting", "held", "accepted", "syncing"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ran = run_check(c.script);
    ASSERT_FALSE(ran.outcome);
    EXPECT_TRUE(c.expected(ran.outcome.error()));
    EXPECT_EQ(states(ran), c.stages);
  }
}

TEST(SendCheck, FullIsRetriedUntilTheStepDeadline) {
  // A few Full answers leave no trace.
  auto ran = run_check([](std::string_view kind, int nth) -> std::optional<Outcome> {
    if (kind == "BeginSendCheck" && nth < 3) return Outcome(Err(Fault(Fault::Full{})));
    return happy()(kind, nth);
  });
  ASSERT_TRUE(ran.outcome);
  EXPECT_EQ(std::count(ran.commands.begin(), ran.commands.end(), "BeginSendCheck"), 4);
  EXPECT_EQ(states(ran).front(), "starting");
  EXPECT_EQ(states(ran).at(1), "held");

  // Full for longer than the deadline is the step's fault. The pause is
  // long beside a reply, so the deadline falls in the second pause (an
  // answer still awaited when it passes would be Offline) unless a reply
  // takes over 100 ms.
  auto pace = quick();
  pace.step_deadline = 600ms;
  pace.full_pause = 400ms;
  auto full = run_check([](std::string_view, int) -> std::optional<Outcome> { return Outcome(Err(Fault(Fault::Full{}))); },
                        "a", "b", false, true, pace);
  ASSERT_FALSE(full.outcome);
  EXPECT_TRUE(std::holds_alternative<Fault::Full>(full.outcome.error().v));
  EXPECT_GT(full.commands.size(), 1u);
}

TEST(SendCheck, AnOwnerThatNeverAnswersIsOffline) {
  auto pace = quick();
  pace.step_deadline = 50ms;
  // The reply is kept unanswered by holding it in the script's captures.
  auto held = std::make_shared<std::vector<ReplyTo<Outcome>>>();
  auto rt = task::Runtime::build({});
  ASSERT_TRUE(rt);
  auto [push_tx, push_rx] = task::channel<Push>(kPushQueue);
  auto [progress_tx, progress_rx] = task::broadcast<CheckProgress>(128);
  auto keeper = [](task::Receiver<Push> rx, std::shared_ptr<std::vector<ReplyTo<Outcome>>> keep)
      -> asio::awaitable<int> {
    int n = 0;
    while (auto push = co_await rx.async_recv()) {
      if (auto* run = std::get_if<Push::Run>(&push->v)) keep->push_back(std::move(run->reply));
      ++n;
    }
    co_return n;
  };
  auto handle = (*rt)->spawn(keeper(std::move(push_rx), held));
  auto outcome = (*rt)->block_on(check::run(std::move(push_tx), std::move(progress_tx), {}, 7, std::string("a"), std::string("b"), false, pace));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(std::holds_alternative<Fault::Offline>(outcome.error().v));
  auto pushed = handle.blocking_join();
  ASSERT_TRUE(pushed);
  EXPECT_EQ(*pushed, 1);
  (*rt)->shutdown();
}

TEST(SendCheck, ConfirmationNeedsAllThreeSides) {
  auto ran = run_check([](std::string_view kind, int nth) -> std::optional<Outcome> {
    if (kind == "ConfirmSendCheck") return confirmed(/*threads=*/false);
    return happy()(kind, nth);
  });
  EXPECT_TRUE(is_delivery_failure(ran.outcome));
  EXPECT_EQ(std::count(ran.commands.begin(), ran.commands.end(), "ConfirmSendCheck"), 6);
  EXPECT_EQ(states(ran).back(), "checking");

  // Confirmed on the third look.
  auto later = run_check([](std::string_view kind, int nth) -> std::optional<Outcome> {
    if (kind == "ConfirmSendCheck") return confirmed(nth >= 2);
    return happy()(kind, nth);
  });
  ASSERT_TRUE(later.outcome);
  EXPECT_EQ(std::count(later.commands.begin(), later.commands.end(), "ConfirmSendCheck"), 3);
}

TEST(SendCheck, StartResolvesBothAccountsBeforeAnyJob) {
  testing::WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  Worker& w = *rig.worker;
  auto rt = task::Runtime::build({});
  ASSERT_TRUE(rt);
  for (auto init :
       {&orvel_store::schema::Steps::init_credentials, &orvel_store::schema::Steps::init_google})
    ASSERT_TRUE((w.store.schema_steps().*init)());
  ASSERT_TRUE(w.store.ensure_demo(20261220, orvel_core::time::now_ms(), 0));
  auto demo = w.store.demo();
  ASSERT_TRUE(demo);
  std::vector<std::string> ids;
  for (auto& source : source_synthetic::accounts(*demo)) {
    auto discovery = (*rt)->block_on(source->discover());
    ASSERT_TRUE(discovery && w.store.intake().register_discovery(*discovery));
    w.accounts().track(source->account.id);
    ids.push_back(source->account.id);
  }
  ASSERT_GE(ids.size(), 2u);
  struct Case {
    std::string name;
    cmd::RunSendCheck asked;
    bool spawned;  // else answered Invalid at once
  };
  std::vector<Case> cases = {
      {"unknown sender", {"nobody@example.org", ids[1], false}, false},
      {"unknown receiver", {ids[0], "nobody@example.org", false}, false},
      {"a reply to the same account", {ids[0], ids[0], true}, false},
      {"the same account without reply", {ids[0], ids[0], false}, true},
      {"two accounts", {ids[0], ids[1], true}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = (*rt)->block_on(w.command(1, cmd::Command(c.asked), api::Asker::Local));
    if (c.spawned) {
      EXPECT_FALSE(got) << (got && !*got ? got->error().message() : "");  // the job answers
      EXPECT_FALSE(w.jobs.is_empty());
    } else {
      ASSERT_TRUE(got);
      ASSERT_FALSE(*got);
      EXPECT_TRUE(std::holds_alternative<Fault::Invalid>(got->error().v));
      EXPECT_TRUE(w.jobs.is_empty());
    }
    w.jobs.abort_all();
    (*rt)->block_on([](Worker& w) -> asio::awaitable<void> {
      while (!w.jobs.is_empty()) co_await w.jobs.async_join_next();
    }(w));
  }
  (*rt)->shutdown();
}

}  // namespace send_check_test
}  // namespace orvel_engine::worker
