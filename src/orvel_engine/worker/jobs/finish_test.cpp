#include <gtest/gtest.h>

#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_engine::worker {
namespace finish_test {

namespace task = orvel_core::task;
using orvel_api::accounts::SyncState;
using orvel_api::answer::Answer;
using orvel_core::Err;
using testing::WorkerRig;

struct Routed {
  Routed() {
    auto built = task::Runtime::build({});
    EXPECT_TRUE(built);
    if (built) rt = std::move(*built);
    EXPECT_TRUE(rig.worker);
  }
  ~Routed() {
    if (rt) rt->shutdown();
  }
  Worker& w() { return *rig.worker; }
  std::pair<std::uint64_t, task::OneshotReceiver<Outcome>> asker() {
    auto [tx, rx] = task::oneshot<Outcome>();
    return {w().ask(std::move(tx)), std::move(rx)};
  }
  void finish(Done done) { rt->block_on(w().finish(std::move(done))); }

  std::unique_ptr<task::Runtime> rt;
  WorkerRig rig;
};

orvel_source::ProviderFailure refused() {
  orvel_source::ProviderFailure f;
  f.kind = orvel_source::FailureKind::Refused;
  f.reason = "unsubscribeRefused";
  f.domain = "client";
  return f;
}

// Kinds whose answer the routing gives itself, with what the waiting
// request gets.
TEST(FinishedJobs, AnswersTheRequestThatWaited) {
  struct Case {
    const char* name;
    std::function<Done(std::uint64_t)> make;
    Outcome want;
  };
  const std::vector<Case> cases = {
      {"an answer a job built, unchanged", [](std::uint64_t id) { return Done(id, Outcome(Answer(Answer::Configured{}))); },
       Outcome(Answer(Answer::Configured{}))},
      {"a job's fault, unchanged",
       [](std::uint64_t id) { return Done(Done::Answered{id, Err(Fault(Fault::Offline{}))}); },
       Outcome(Err(Fault(Fault::Offline{})))},
      {"provider facts",
       [](std::uint64_t id) { return Done(Done::ProviderFacts{id, {{"a", "1"}}}); },
       Outcome(Answer(Answer::ProviderFacts{{{"a", "1"}}}))},
      {"an interpreted question",
       [](std::uint64_t id) { return Done(Done::Interpreted{id, "mail from ann", "from:ann"}); },
       Outcome(Answer(Answer::Know{orvel_api::know::KnowAnswer(
           orvel_api::know::KnowAnswer::Interpreted{"mail from ann", "from:ann", true})}))},
      {"a one-click status 204", [](std::uint64_t id) { return Done(Done::OneClick{id, "a", "m", 204}); },
       Outcome(Answer(Answer::Configured{}))},
      {"a one-click status 404",
       [](std::uint64_t id) { return Done(Done::OneClick{id, "a", "m", 404}); },
       Outcome(Err(Fault(Fault::Provider{refused()})))},
      {"a step check that failed, with a request",
       [](std::uint64_t id) { return Done(Done::StepCheck{id, "a", 1, Err(Fault(Fault::Offline{}))}); },
       Outcome(Err(Fault(Fault::Offline{})))},
      {"a convert-and-reply kind whose job failed",
       [](std::uint64_t id) { return Done(Done::LookedUp{id, "a", Err(Fault(Fault::AuthRequired{}))}); },
       Outcome(Err(Fault(Fault::AuthRequired{})))},
      {"a look-up that found nothing whole",
       [](std::uint64_t id) { return Done(Done::LookedUp{id, "a", std::vector<orvel_source::Change>{}}); },
       Outcome(Answer(Answer::Count{0}))},
      {"a Google answer for an account no longer watched",
       [](std::uint64_t id) { return Done(Done::GoogleAnswer{id, "gone", 3, Outcome(Answer(Answer::Configured{}))}); },
       Outcome(Err(Fault(Fault::Stale{})))},
      {"a kind whose handler is not here yet",
       [](std::uint64_t id) { return Done(Done::Asked{id, Outcome(Answer(Answer::Configured{}))}); },
       Outcome(Err(Fault(Fault::Invalid{})))},
      {"a label job whose server request failed",
       [](std::uint64_t id) {
         return Done(Done::Label{"a", labels::LabelJob{labels::LabelJob::Create{"New"}}, id,
                                 Err(Fault(Fault::Offline{}))});
       },
       Outcome(Err(Fault(Fault::Offline{})))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Routed r;
    ASSERT_TRUE(r.rt);
    auto [id, rx] = r.asker();
    r.finish(c.make(id));
    auto got = rx.try_take();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(FinishedJobs, AGoogleAnswerAppliesOnlyToTheGenerationThatAsked) {
  Routed r;
  ASSERT_TRUE(r.rt);
  r.w().accounts().track("g");
  const std::uint64_t generation = r.w().sync().runs().watches.at("g").generation;
  for (auto [carried, want] : {std::pair{generation, Outcome(Answer(Answer::Configured{}))},
                               std::pair{generation - 1, Outcome(Err(Fault(Fault::Stale{})))}}) {
    auto [id, rx] = r.asker();
    r.finish(Done(Done::GoogleAnswer{id, "g", carried, Outcome(Answer(Answer::Configured{}))}));
    auto got = rx.try_take();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
  }
}

// A sync run's end is applied only for the account's current run.
TEST(FinishedJobs, AStaleSyncRunIsDropped) {
  Routed r;
  ASSERT_TRUE(r.rt);
  ASSERT_TRUE(r.w().store.schema_steps().init_credentials());
  r.w().accounts().track("a");
  Watch& watch = r.w().sync().runs().watches.at("a");
  watch.run = 7;
  watch.state = SyncState::Syncing{2};
  auto [id, rx] = r.asker();
  watch.asked = id;
  r.finish(Done(Done::Sync{"a", 6, Err(Fault(Fault::Offline{}))}));
  r.finish(Done(Done::Sync{"nobody", 7, true}));
  EXPECT_TRUE(std::holds_alternative<SyncState::Syncing>(watch.state.v));
  EXPECT_EQ(watch.attempts, 0);
  EXPECT_FALSE(rx.try_take());

  r.finish(Done(Done::Sync{"a", 7, Err(Fault(Fault::Offline{}))}));
  EXPECT_TRUE(std::holds_alternative<SyncState::Retry>(watch.state.v));
  auto got = rx.try_take();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Outcome(Err(Fault(Fault::Offline{}))));
}

TEST(FinishedJobs, ValuesThatAnswerNobodyChangeNothing) {
  Routed r;
  ASSERT_TRUE(r.rt);
  auto [id, rx] = r.asker();
  for (Done d : {Done(), Done(Done::GoogleSignIn{id, Outcome(Answer(Answer::Configured{}))}),
                 Done(Done::AttachmentScan{"a", Err(Fault(Fault::Offline{}))}),
                 Done(Done::Bodies{{"a", "t"}, "m", 1, 0, {}}), Done(Done::Answered{0, Err(Fault(Fault::Offline{}))})})
    r.finish(std::move(d));
  EXPECT_FALSE(rx.try_take());
}

}  // namespace finish_test
}  // namespace orvel_engine::worker
