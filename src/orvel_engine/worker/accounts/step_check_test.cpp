#include <gtest/gtest.h>

#include <ranges>

#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/account_reads.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_engine::worker {
namespace step_check_test {

namespace task = orvel_core::task;
using orvel_api::answer::Answer;
using orvel_core::Err;
using testing::WorkerRig;
using Counts = std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, bool>>;

// Account "acct" with its inbox (named "Inbox") watched.
struct Rig {
  Rig() {
    EXPECT_TRUE(rig.worker);
    EXPECT_TRUE(w().store.schema_steps().init_identity_facts());
    EXPECT_TRUE(w().store.schema_steps().init_outbox());
    EXPECT_TRUE(rig.sql("INSERT INTO accounts VALUES('acct','Work','imap','Me',NULL,0,'folders',1);"
                        "INSERT INTO collections VALUES('acct','acct:inbox','Inbox','inbox');"));
    w().accounts().track("acct");
    generation = w().sync().runs().watches.at("acct").generation;
  }
  Worker& w() { return *rig.worker; }
  std::string last_note() {
    for (const auto& line : log::recent_log() | std::views::reverse)
      if (line.label == "step check") return line.detail;
    return "";
  }
  WorkerRig rig;
  std::uint64_t generation = 0;
};

TEST(StepCheck, RecordsLogsAndAnswersTheComparison) {
  struct Case {
    const char* name;
    std::vector<api::StepRow> rows;
    bool in_step;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"one differing inbox", {{"acct:inbox", 10, 2, 10, 3, true}}, false,
       "acct: differs from the provider: Inbox provider 10/2 here 10/3 conversations"},
      {"in step", {{"acct:inbox", 10, 2, 10, 2, true}}, true, "acct: in step with the provider (1 place)"},
      {"two places in step", {{"acct:inbox", 1, 0, 1, 0, false}, {"acct:box:gone", 0, 0, 0, 0, false}}, true,
       "acct: in step with the provider (2 places)"},
      {"a place the catalog does not name",
       {{"acct:inbox", 1, 0, 1, 0, false}, {"acct:box:gone", 4, 1, 3, 1, false}}, false,
       "acct: differs from the provider: acct:box:gone provider 4/1 here 3/1 messages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto check = r.w().accounts().record_step("acct", c.rows);
    ASSERT_TRUE(check) << check.error();
    EXPECT_EQ(check->in_step, c.in_step);
    EXPECT_EQ(check->differences.empty(), c.in_step);
    EXPECT_EQ(r.last_note(), c.note);
    auto stored = r.w().store.account_book().step_check("acct");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->ok, c.in_step);
    EXPECT_EQ((*stored)->at_ms, check->at_ms);
    EXPECT_EQ((*stored)->rows.size(), check->differences.size());
  }
}

TEST(StepCheck, FinishedChecksCountHereAndRefuseStaleOnes) {
  Rig r;
  // The local inbox is empty: a provider's 0/0 is in step, 3/1 is not.
  auto fine = r.w().accounts().finish_step("acct", r.generation, Counts{{"acct:inbox", 0, 0, true}});
  ASSERT_TRUE(fine);
  EXPECT_TRUE(fine->in_step);
  auto differs = r.w().accounts().finish_step("acct", r.generation, Counts{{"acct:inbox", 3, 1, false}});
  ASSERT_TRUE(differs);
  ASSERT_EQ(differs->differences.size(), 1u);
  EXPECT_EQ(differs->differences[0].place, "Inbox");
  EXPECT_EQ(std::string_view(differs->differences[0].unit), "messages");
  // The account was set up again since the job started: nothing is recorded.
  r.w().accounts().track("acct");
  auto before = r.w().store.account_book().step_check("acct");
  ASSERT_TRUE(before && *before);
  EXPECT_EQ(r.w().accounts().finish_step("acct", r.generation, Counts{{"acct:inbox", 0, 0, true}}).error(),
            Fault(Fault::Stale{}));
  EXPECT_EQ(r.w().accounts().finish_step("nobody", 1, Counts{}).error(), Fault(Fault::Stale{}));
  auto after = r.w().store.account_book().step_check("acct");
  EXPECT_EQ(*after, *before);
}

TEST(StepCheck, AFinishedJobAnswersItsRequest) {
  Rig r;
  auto [tx, rx] = task::oneshot<Outcome>();
  const std::uint64_t id = r.w().ask(std::move(tx));
  Done::StepCheck done{id, "acct", r.generation,
                       orvel_core::Result<Counts, Fault>(Counts{{"acct:inbox", 0, 0, true}})};
  r.w().accounts().step_checked(done);
  auto got = rx.try_take();
  ASSERT_TRUE(got && *got);
  ASSERT_TRUE(std::holds_alternative<Answer::StepChecked>((*got)->v));
  EXPECT_TRUE(std::get<Answer::StepChecked>((*got)->v).value.in_step);
}

TEST(StepCheck, NotDueWithinSixHours) {
  struct Case {
    const char* name;
    std::int64_t age_ms;
    bool due;
  };
  for (const auto& c : {Case{"well under six hours", 21'500'000, false}, Case{"six hours", 21'600'000, true}}) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_TRUE(r.w().store.account_book().set_step_check("acct", orvel_core::time::now_ms() - c.age_ms, true, {}));
    // A due check goes on to look for the account's provider, which a plain
    // IMAP row without settings does not have here.
    auto started = r.w().accounts().check_step_due("acct");
    EXPECT_EQ(static_cast<bool>(started), !c.due);
  }
}

TEST(StepCheck, AnAccountWithoutOneInboxCannotBeChecked) {
  Rig r;
  ASSERT_TRUE(r.rig.sql("INSERT INTO collections VALUES('acct','acct:box:I2','Inbox 2','inbox')"));
  auto started = r.w().accounts().check_step("acct", std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), Fault(Fault::Invalid{}));
}

}  // namespace step_check_test
}  // namespace orvel_engine::worker
