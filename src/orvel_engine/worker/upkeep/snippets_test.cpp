// Preview planning and the end of a snippet task on a real profile: what is
// on screen comes first, a costly network reads only that, and a task's
// result is stored, announced, marked failed or dropped as stale.

#include <gtest/gtest.h>

#include <memory>

#include "orvel_engine/worker/bodies/body_reader.hpp"
#include "orvel_engine/worker/mail/job_rig.hpp"
#include "orvel_engine/worker/views/viewer.hpp"
#include "orvel_source/changes.hpp"
#include "orvel_store/intake/intake.hpp"

namespace orvel_engine::worker {
namespace snippets_test {

namespace asio = boost::asio;
using orvel_api::accounts::NetworkPath;
using orvel_api::list::Key;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::Change;

constexpr std::uint32_t kSeed = 20261228;
constexpr std::int64_t kNow = 1'800'000'000'000;

struct Pinned {
  Pinned() { orvel_core::time::NOW.store(kNow); }
  ~Pinned() { orvel_core::time::NOW.store(orvel_core::time::UNPINNED); }
};

// Conversations "a" (newest) to "d" (oldest) of one message each in the
// inbox: "b" has a preview from sync, "c" no part to read one from.
struct Rig {
  Rig() : r(kSeed) {
    auto box = r.w().store.connection().query_one<std::string>(
        "SELECT id FROM collections WHERE a=?1 AND role='inbox'", r.account);
    EXPECT_TRUE(box);
    std::vector<Change> changes;
    int age = 0;
    for (const char* name : {"a", "b", "c", "d"}) {
      changes.emplace_back(Change::Conversation{orvel_source::Conversation{name, "Hello", "People", kNow - age, false}});
      orvel_source::Entry e;
      e.id = message(name);
      e.conversation = name;
      e.author = orvel_source::Actor{"Ann", "ann@x.example"};
      e.boxes = {box ? *box : ""};
      e.date_ms = kNow - age;
      if (std::string_view(name) == "b") e.preview = "from sync";
      changes.emplace_back(Change::Entry{std::move(e)});
      age += 1000;
    }
    auto in = r.w().store.intake().ingest_target(r.account, changes);
    EXPECT_TRUE(in) << (in ? "" : in.error().message());
    for (const char* name : {"a", "b", "d"})
      r.run("INSERT INTO parts VALUES('" + r.account + "','" + message(name) + "','1','text/plain',NULL,10,1,NULL,NULL)");
    r.w().viewer().views().set_rows(r.account, {"d"});
  }
  std::string message(std::string_view name) const { return r.account + ":m:" + std::string(name); }
  Key key(std::string_view name) const { return Key(r.account, std::string(name)); }
  // A stand-in for a running snippet task of `number`.
  void running(std::uint64_t number) {
    auto handle = r.w().jobs.spawn(r.rt->executor(), []() -> asio::awaitable<Done> {
      co_await orvel_core::task::sleep(std::chrono::hours(1));
      co_return Done(Done::Snippets{"", 0, Err(Fault(Fault::Offline{}))});
    }());
    r.w().bodies().fetches().warm_tasks.insert_or_assign(r.account, std::make_pair(number, std::move(handle)));
  }
  void finish(std::uint64_t number, Result<std::vector<SnippetRead>, Fault> outcome) {
    Done::Snippets done{r.account, number, std::move(outcome)};
    r.rt->block_on(r.w().finish(Done(std::move(done))));
  }
  std::int64_t kept(std::string_view name) {
    return r.count("SELECT count(*) FROM imap_snippet WHERE entry='" + message(name) + "'");
  }
  const std::set<std::string, std::less<>>& failed() { return r.w().bodies().fetches().warm_failed[r.account]; }

  Pinned pinned;
  job_rig::JobRig r;
};

TEST(Snippets, ThePlanTakesWhatIsOnScreenFirstAndOnlyThatOnACostlyNetwork) {
  Rig g;
  auto targets = g.r.w().viewer().snippet_targets(g.r.account, NetworkPath::Unmetered);
  ASSERT_TRUE(targets) << targets.error().message();
  std::vector<std::string> order;
  for (const auto& t : *targets) order.push_back(t.conversation);
  EXPECT_EQ(order, (std::vector<std::string>{"d", "a", "b", "c"}));

  struct Case {
    const char* name;
    NetworkPath path;
    std::vector<std::string> failed;
    std::vector<std::string> entries;
    std::uint64_t targets, ready;
    bool capped;
  };
  const std::vector<Case> cases = {
      {"unmetered", NetworkPath::Unmetered, {}, {"d", "a"}, 4, 2, false},
      {"unknown counts as unmetered here", NetworkPath::Unknown, {}, {"d", "a"}, 4, 2, false},
      {"metered: on screen only", NetworkPath::Metered, {}, {"d"}, 1, 0, false},
      {"constrained: on screen only", NetworkPath::Constrained, {}, {"d"}, 1, 0, false},
      {"a failed message is skipped", NetworkPath::Unmetered, {"a"}, {"d"}, 4, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& failed = g.r.w().bodies().fetches().warm_failed[g.r.account];
    failed.clear();
    for (const auto& f : c.failed) failed.insert(g.message(f));
    auto plan = g.r.w().viewer().snippet_plan(g.r.account, c.path);
    ASSERT_TRUE(plan) << plan.error().message();
    std::vector<std::string> entries;
    for (const auto& e : plan->entries) {
      entries.push_back(e.key.id);
      EXPECT_EQ(e.message, g.message(e.key.id));
      EXPECT_EQ(e.part, "1");
    }
    EXPECT_EQ(entries, c.entries);
    EXPECT_EQ(plan->status.targets, c.targets);
    EXPECT_EQ(plan->status.ready, c.ready);
    EXPECT_EQ(plan->status.capped, c.capped);
    EXPECT_EQ(plan->status.path, c.path);
    EXPECT_FALSE(plan->status.active);
  }
}

TEST(Snippets, AResultIsStoredAndAnnouncedAndAStaleOneChangesNothing) {
  Rig g;
  g.running(7);
  std::vector<SnippetRead> read;
  read.emplace_back(g.key("d"), g.message("d"), std::string("the text of d"));
  read.emplace_back(g.key("a"), g.message("a"), Err(Fault(Fault::Invalid{})));
  g.finish(8, read);
  EXPECT_EQ(g.kept("d"), 0) << "another task's result";
  EXPECT_TRUE(g.r.w().bodies().fetches().warm_tasks.contains(g.r.account));

  (void)g.r.rig.changes();
  g.finish(7, read);
  EXPECT_FALSE(g.r.w().bodies().fetches().warm_tasks.contains(g.r.account));
  EXPECT_EQ(g.kept("d"), 1);
  EXPECT_EQ(g.r.count("SELECT count(*) FROM imap_snippet WHERE text='the text of d'"), 1);
  EXPECT_EQ(g.failed(), (std::set<std::string, std::less<>>{g.message("a")}));
  EXPECT_FALSE(g.r.w().viewer().views().warm_paused(g.r.account)) << "a failed message does not pause the account";
  bool announced = false;
  for (const auto& c : g.r.rig.changes())
    for (const auto& t : c.threads) announced = announced || t == g.key("d");
  EXPECT_TRUE(announced);
  // A stored text makes the conversation ready; the failed one is skipped.
  auto plan = g.r.w().viewer().snippet_plan(g.r.account, NetworkPath::Unmetered);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->entries.empty());
  EXPECT_EQ(plan->status.ready, 3u);
  EXPECT_TRUE(plan->status.capped);
}

TEST(Snippets, AnUnreachableServerStopsTheRoundWithoutMarkingMessages) {
  struct Case {
    const char* name;
    Fault fault;
  };
  orvel_source::ProviderFailure down;
  down.kind = orvel_source::FailureKind::Unavailable;
  const std::vector<Case> cases = {
      {"offline", Fault(Fault::Offline{})},
      {"signed out", Fault(Fault::AuthRequired{})},
      {"unavailable", Fault(Fault::Provider{down})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig g;
    g.running(3);
    std::vector<SnippetRead> read;
    read.emplace_back(g.key("d"), g.message("d"), std::string("kept"));
    read.emplace_back(g.key("a"), g.message("a"), Err(c.fault));
    g.finish(3, read);
    EXPECT_EQ(g.kept("d"), 1) << "what was read is kept";
    EXPECT_TRUE(g.failed().empty());
    EXPECT_FALSE(g.r.w().bodies().fetches().warm_tasks.contains(g.r.account));
    EXPECT_TRUE(g.r.w().viewer().views().warm_paused(g.r.account));
  }
  {
    SCOPED_TRACE("no connection");
    Rig g;
    g.running(3);
    g.finish(3, Err(Fault(Fault::Offline{})));
    EXPECT_FALSE(g.r.w().bodies().fetches().warm_tasks.contains(g.r.account));
    EXPECT_TRUE(g.failed().empty());
    EXPECT_TRUE(g.r.w().viewer().views().warm_paused(g.r.account));
  }
}

TEST(Snippets, TheFailureSetIsCutToCurrentTargetsFrom21On) {
  Rig g;
  auto& failed = g.r.w().bodies().fetches().warm_failed[g.r.account];
  for (int i = 0; i < 19; ++i) failed.insert("gone " + std::to_string(i));
  g.running(5);
  std::vector<SnippetRead> read;
  read.emplace_back(g.key("d"), g.message("d"), Err(Fault(Fault::Invalid{})));
  g.finish(5, read);
  EXPECT_EQ(g.failed().size(), 20u) << "below 21 nothing is dropped";
  g.running(6);
  read.clear();
  read.emplace_back(g.key("a"), g.message("a"), Err(Fault(Fault::Invalid{})));
  g.finish(6, read);
  EXPECT_EQ(g.failed(), (std::set<std::string, std::less<>>{g.message("a"), g.message("d")}));
  // Setting the scope in view again lets them be asked once more.
  auto set = g.r.rt->block_on([](Worker& w, std::string a) -> asio::awaitable<Outcome> {
    co_return w.viewer().visible_scope(a, "@inboxes");
  }(g.r.w(), g.r.account));
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_TRUE(g.failed().empty());
  auto plan = g.r.w().viewer().snippet_plan(g.r.account, NetworkPath::Unmetered);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->entries.size(), 2u);
  EXPECT_FALSE(plan->status.capped);
}

TEST(Snippets, ACancelledTaskIsForgottenAndItsLateResultDropped) {
  Rig g;
  g.running(9);
  g.r.w().viewer().cancel_snippet(g.r.account);
  EXPECT_FALSE(g.r.w().bodies().fetches().warm_tasks.contains(g.r.account));
  std::vector<SnippetRead> read;
  read.emplace_back(g.key("d"), g.message("d"), std::string("late"));
  g.finish(9, read);
  EXPECT_EQ(g.kept("d"), 0);
}

}  // namespace snippets_test
}  // namespace orvel_engine::worker
