#include <gtest/gtest.h>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/sync/demo_testing.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_store/queries/queries.hpp"

namespace orvel_engine::worker {
namespace seed_test {

namespace task = orvel_core::task;
using orvel_core::Err;
using orvel_core::Result;
using testing::WorkerRig;

constexpr std::uint32_t kSeedingDemo = 20261125;

// A demonstration profile whose first account is pulled in but not yet
// recorded as synced, as a seeding stopped before its last step leaves it.
struct SeedRig {
  SeedRig() {
    auto built = task::Runtime::build({});
    EXPECT_TRUE(built);
    if (built) rt = std::move(*built);
    EXPECT_TRUE(rig.worker);
    if (!rt || !rig.worker) return;
    auto ids = testing::pull_first_demo_account(w(), *rt, kSeedingDemo);
    if (!ids.empty()) account = ids.front();
  }
  ~SeedRig() {
    if (rt) rt->shutdown();
  }
  Worker& w() { return *rig.worker; }

  // A conversation of the account with mail in its inbox.
  std::string inbox_conversation() {
    auto c = w().store.connection().query_optional<std::string>(
        "SELECT e.conversation FROM entries e JOIN memberships m ON (m.a,m.entry)=(e.a,e.id) JOIN "
        "collections b ON "
        "(b.a,b.id)=(m.a,m.box) WHERE e.a=?1 AND b.role='inbox' ORDER BY e.conversation LIMIT 1",
        account);
    EXPECT_TRUE(c && *c);
    return c && *c ? **c : std::string();
  }
  std::int64_t inbox_members(const std::string& conversation) {
    return *w().store.connection().query_one<std::int64_t>(
        "SELECT count(*) FROM memberships m JOIN entries e ON (e.a,e.id)=(m.a,m.entry) JOIN "
        "collections b ON "
        "(b.a,b.id)=(m.a,m.box) WHERE e.a=?1 AND e.conversation=?2 AND b.role='inbox'",
        account, conversation);
  }
  bool synced(const std::string& id) {
    return *w().store.connection().query_one<bool>(
        "SELECT EXISTS(SELECT 1 FROM account_sync_time WHERE a=?1)", id);
  }

  std::unique_ptr<task::Runtime> rt;
  WorkerRig rig;
  std::string account;
};

// An archive queued before seeding goes to the synthetic source and is
// settled before the account counts as synced; one the source refuses ends
// the seeding there, and the account stays unsynced.
TEST(DemoSeeding, QueuedActionsArePlayedBackBeforeTheSyncTime) {
  struct Case {
    const char* name;
    bool refused;  // the queued archive is one the source refuses
  };
  for (const Case c : {Case{"an archive", false}, Case{"an archive the source refuses", true}}) {
    SCOPED_TRACE(c.name);
    SeedRig r;
    ASSERT_TRUE(r.rt);
    const std::string conversation = r.inbox_conversation();
    ASSERT_FALSE(conversation.empty());
    auto op = r.w().store.queries().archive(conversation);
    ASSERT_TRUE(op);
    // A patch that changes nothing is not an archive the source carries out.
    if (c.refused) {
      ASSERT_TRUE(r.rig.sql("UPDATE patches SET desired=prior WHERE op=" + std::to_string(*op)));
    }
    ASSERT_FALSE(r.synced(r.account));
    ASSERT_GT(r.inbox_members(conversation), 0);

    auto seeded = r.rt->block_on(r.w().seed());
    auto state = r.w().store.queries().op_state(*op);
    ASSERT_TRUE(state);
    if (c.refused) {
      ASSERT_FALSE(seeded);
      EXPECT_EQ(seeded.error(), Fault(Fault::Invalid{}));
      EXPECT_EQ(*state, "queued");
      EXPECT_FALSE(r.synced(r.account));
      EXPECT_FALSE(*r.w().store.demo_complete());
    } else {
      ASSERT_TRUE(seeded);
      EXPECT_EQ(*state, "applied");
      EXPECT_EQ(r.inbox_members(conversation), 0);
      EXPECT_TRUE(r.synced(r.account));
      EXPECT_TRUE(*r.w().store.demo_complete());
      // A complete demonstration is left as it is.
      EXPECT_TRUE(r.rt->block_on(r.w().seed()));
    }
  }
}

}  // namespace seed_test
}  // namespace orvel_engine::worker
