// The message repair on a real profile: when a batch may start, what a batch
// reads and keeps, how it ends early, and how a stale or cancelled one is
// left out.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

#include "orvel_engine/worker/bodies/body_reader.hpp"
#include "orvel_engine/worker/mail/job_rig.hpp"
#include "orvel_engine/worker/sources_testing.hpp"
#include "orvel_engine/worker/sync/remote.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/upkeep/maintenance.hpp"
#include "orvel_engine/worker/views/viewer.hpp"
#include "orvel_source/changes.hpp"
#include "orvel_store/health/checkup.hpp"
#include "orvel_store/intake/intake.hpp"
#include "source_gmail/http/admission.hpp"

namespace orvel_engine::worker {
namespace repair_messages_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using orvel_api::accounts::NetworkPath;
using orvel_api::accounts::SyncState;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::Change;
using orvel_source::MailHeaders;
using orvel_source::SourceError;

constexpr std::uint32_t kSeed = 20261228;
constexpr std::int64_t kNow = 1'800'000'000'000;

struct Pinned {
  Pinned() { orvel_core::time::NOW.store(kNow); }
  ~Pinned() { orvel_core::time::NOW.store(orvel_core::time::UNPINNED); }
};

// What the server answers for each message's header facts; a message not
// named is read. `opened` counts the connections.
struct Script {
  std::map<std::string, SourceError> fails;
  std::vector<std::string> asked;
  int opened = 0;
};

class HeaderSource : public testing::ForwardingSource {
 public:
  HeaderSource(std::unique_ptr<orvel_source::Source> inner, std::shared_ptr<Script> script)
      : ForwardingSource(std::move(inner)), script_(std::move(script)) {}
  orvel_source::Pending<MailHeaders> compose_headers(std::string_view entry) override {
    const std::string id(entry);
    script_->asked.push_back(id);
    if (auto found = script_->fails.find(id); found != script_->fails.end()) co_return Err(found->second);
    MailHeaders h;
    h.mid = "<" + id + "@x.example>";
    h.subject = "read again";
    h.signals.known = true;
    co_return h;
  }

 private:
  std::shared_ptr<Script> script_;
};

class HeaderOpener : public SourceOpener {
 public:
  explicit HeaderOpener(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  asio::awaitable<Result<FreshSource, Fault>> open_source(const Remote& remote, const fs::path& profile) override {
    ++script_->opened;
    auto inner = co_await SourceOpener::open_source(remote, profile);
    if (!inner) co_return inner;
    inner->source = std::make_unique<HeaderSource>(std::move(inner->source), script_);
    co_return inner;
  }

 private:
  std::shared_ptr<Script> script_;
};

struct Rig {
  Rig() : r(kSeed) {
    r.w().sync().runs().set_opener(opener);
    r.w().settings.background = true;
    r.w().read->download_path.store(NetworkPath::Unmetered);
    auto box = r.w().store.connection().query_one<std::string>(
        "SELECT id FROM collections WHERE a=?1 AND role='inbox'", r.account);
    EXPECT_TRUE(box);
    if (box) inbox = *box;
  }
  // `n` messages lacking their header facts, message 0 the newest.
  void messages(int n) {
    std::vector<Change> changes;
    for (int i = 0; i < n; ++i) {
      const std::string name = "m" + std::to_string(100 + i);
      changes.emplace_back(
          Change::Conversation{orvel_source::Conversation{"c-" + name, "Hello", "People", kNow - i * 1000, false}});
      orvel_source::Entry e;
      e.id = id(i);
      e.conversation = "c-" + name;
      e.author = orvel_source::Actor{"Ann", "ann@x.example"};
      e.boxes = {inbox};
      e.date_ms = kNow - i * 1000;
      changes.emplace_back(Change::Entry{std::move(e)});
    }
    auto r2 = r.w().store.intake().ingest_target(r.account, changes);
    ASSERT_TRUE(r2) << r2.error().message();
    // Whatever the demonstration mailbox holds is not to be repaired.
    r.run("INSERT OR IGNORE INTO mail_signals SELECT a,id,1 FROM entries WHERE a='" + r.account +
          "' AND id NOT LIKE '" + r.account + ":rep:%'");
  }
  std::string id(int i) const { return r.account + ":rep:" + std::to_string(100 + i); }
  Result<void, Fault> repair() {
    return r.rt->block_on([](Worker& w, std::string a) -> asio::awaitable<Result<void, Fault>> {
      co_return w.upkeep().repair(a);
    }(r.w(), r.account));
  }
  // Runs the jobs to their end, each result through the router.
  void finish_jobs() {
    r.rt->block_on([](Worker& w) -> asio::awaitable<void> {
      while (!w.jobs.is_empty()) {
        if (auto job = co_await w.jobs.async_join_next(); job && *job) co_await w.finish(std::move(**job));
      }
    }(r.w()));
  }
  // The next finished job, not yet applied.
  std::optional<Done> next_done() {
    return r.rt->block_on([](Worker& w) -> asio::awaitable<std::optional<Done>> {
      while (!w.jobs.is_empty()) {
        if (auto job = co_await w.jobs.async_join_next(); job && *job) co_return std::move(**job);
      }
      co_return std::nullopt;
    }(r.w()));
  }
  void apply(Done done) { r.rt->block_on(r.w().finish(std::move(done))); }
  bool running() { return r.w().upkeep().repairs().contains(r.account); }
  bool shown_running() {
    return r.w().read->repairing.with_read([&](const auto& s) { return s.contains(r.account); });
  }
  // A stand-in for a body read of `message` in `conversation`.
  void reading(const std::string& conversation, const std::string& message, bool background) {
    auto handle = r.w().jobs.spawn(r.rt->executor(), []() -> asio::awaitable<Done> {
      co_await orvel_core::task::sleep(std::chrono::hours(1));
      co_return Done(Done::Repair{"", 0, Err(Fault(Fault::Offline{}))});
    }());
    const MessageKey at{orvel_api::list::Key(r.account, conversation), message};
    r.w().bodies().fetches().watches.emplace(
        at, BodyWatch{std::nullopt, {}, "1", source_gmail::http::Lane::make(2), std::move(handle)});
    r.w().bodies().fetches().watches.at(at).background = background;
  }
  std::int64_t unavailable() {
    // Marked, and nothing read.
    return r.count("SELECT count(*) FROM mail_signals s WHERE bits=1 AND entry LIKE '%:rep:%' AND NOT EXISTS("
                   "SELECT 1 FROM compose_headers h WHERE h.a=s.a AND h.entry=s.entry)");
  }
  std::int64_t headers() { return r.count("SELECT count(*) FROM compose_headers WHERE entry LIKE '%:rep:%'"); }

  Pinned pinned;
  job_rig::JobRig r;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<HeaderOpener> opener = std::make_shared<HeaderOpener>(script);
  std::string inbox;
};

SourceError rate_limited() {
  orvel_source::ProviderFailure f;
  f.kind = orvel_source::FailureKind::RateLimited;
  return SourceError(SourceError::Provider{f});
}

TEST(MessageRepair, ABatchStartsOnlyWhileTheAccountIsIdleOnAnUnmeteredNetwork) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> set;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"idle and unmetered", [](Rig&) {}, true},
      {"a sync run under way",
       [](Rig& g) {
         // A stand-in for the run's task.
         auto handle = g.r.w().jobs.spawn(g.r.rt->executor(), []() -> asio::awaitable<Done> {
           co_await orvel_core::task::sleep(std::chrono::hours(1));
           co_return Done(Done::Sync{"", 0, false});
         }());
         g.r.w().sync().runs().sync_tasks.insert_or_assign(g.r.account, std::move(handle));
       },
       false},
      {"a request waits for a sync run", [](Rig& g) { g.r.w().sync().runs().watches.at(g.r.account).asked = 7; },
       false},
      {"writing back", [](Rig& g) { g.r.w().sync().runs().watches.at(g.r.account).writing = true; }, false},
      {"no live work", [](Rig& g) { g.r.w().settings.background = false; }, false},
      {"a metered network", [](Rig& g) { g.r.w().read->download_path.store(NetworkPath::Metered); }, false},
      {"an unknown network", [](Rig& g) { g.r.w().read->download_path.store(NetworkPath::Unknown); }, false},
      {"a metered network with downloads allowed anyway",
       [](Rig& g) {
         g.r.w().read->download_anyway.store(true);
         auto set = g.r.rt->block_on([](Worker& w) -> asio::awaitable<Result<void, Fault>> {
           co_return w.set_network(NetworkPath::Metered);
         }(g.r.w()));
         EXPECT_TRUE(set) << set.error().message();
         // The network change itself starts the batch.
         EXPECT_TRUE(g.running());
       },
       true},
      {"reading paused", [](Rig& g) { g.r.w().viewer().views().pause_warm(g.r.account); }, false},
      {"not idle", [](Rig& g) { g.r.w().sync().runs().watches.at(g.r.account).state = SyncState::Syncing{}; }, false},
      {"a read the person asked for", [](Rig& g) { g.reading("c-m100", g.id(0), false); }, false},
      {"a speculative read of another conversation", [](Rig& g) { g.reading("c-m101", g.id(1), true); }, true},
      {"a speculative read of the open conversation",
       [](Rig& g) {
         g.reading("c-m101", g.id(1), true);
         g.r.w().viewer().views().open_reader({g.r.account, "c-m101"}, "r1");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig g;
    g.messages(3);
    c.set(g);
    ASSERT_TRUE(g.repair());
    EXPECT_EQ(g.running(), c.starts);
    EXPECT_EQ(g.shown_running(), c.starts);
    if (c.starts) {
      // Already repairing: a second call changes nothing.
      const auto task = g.r.w().upkeep().repairs().at(g.r.account).first;
      ASSERT_TRUE(g.repair());
      EXPECT_EQ(g.r.w().upkeep().repairs().at(g.r.account).first, task);
    }
    g.r.w().jobs.abort_all();
    g.r.w().bodies().fetches().watches.clear();
  }
}

TEST(MessageRepair, BatchesOf48RunUntilNothingIsLeftAndGoneMessagesAreMarked) {
  Rig g;
  g.messages(100);
  g.script->fails.emplace(g.id(3), SourceError(SourceError::Gone{}));
  orvel_source::ProviderFailure not_found;
  not_found.kind = orvel_source::FailureKind::NotFound;
  g.script->fails.emplace(g.id(60), SourceError(SourceError::Provider{not_found}));
  ASSERT_TRUE(g.repair());
  g.finish_jobs();
  EXPECT_FALSE(g.running());
  EXPECT_FALSE(g.shown_running());
  // Three batches of at most 48, newest first; each message asked once.
  EXPECT_EQ(g.script->opened, 3);
  ASSERT_EQ(g.script->asked.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(g.script->asked[i], g.id(i));
  EXPECT_EQ(g.headers(), 98);
  EXPECT_EQ(g.unavailable(), 2);
  auto left = g.r.w().store.checkup().repair_targets(g.r.account, 100);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  // Nothing left: the next trigger starts nothing.
  ASSERT_TRUE(g.repair());
  EXPECT_FALSE(g.running());
}

TEST(MessageRepair, AFailureFailsTheBatchOnlyWhenNothingWasRead) {
  {
    SCOPED_TRACE("the first request is refused");
    Rig g;
    g.messages(5);
    g.script->fails.emplace(g.id(0), rate_limited());
    ASSERT_TRUE(g.repair());
    g.finish_jobs();
    EXPECT_EQ(g.script->asked.size(), 1u);
    EXPECT_EQ(g.headers(), 0);
    EXPECT_EQ(g.unavailable(), 0);
    EXPECT_EQ(g.script->opened, 1) << "a failed batch is not retried by itself";
    EXPECT_FALSE(g.running());
  }
  {
    SCOPED_TRACE("the fifth request is refused");
    Rig g;
    g.messages(6);
    g.script->fails.emplace(g.id(4), rate_limited());
    ASSERT_TRUE(g.repair());
    auto first = g.next_done();
    ASSERT_TRUE(first);
    g.apply(std::move(*first));
    EXPECT_EQ(g.headers(), 4);
    // The next batch starts at once, at the message that failed.
    EXPECT_TRUE(g.running());
    g.script->fails.clear();
    g.finish_jobs();
    EXPECT_EQ(g.headers(), 6);
    EXPECT_EQ(g.script->opened, 2);
  }
}

TEST(MessageRepair, AGoogleAccountIsRepaired12MessagesAtATime) {
  Rig g;
  g.messages(30);
  // A Google account record makes the batches small; the demonstration
  // mailbox still answers the reads.
  g.r.run("INSERT INTO google_accounts(a,config_path,credential) VALUES('" + g.r.account + "','c','k')");
  ASSERT_TRUE(g.repair());
  ASSERT_TRUE(g.running());
  g.finish_jobs();
  EXPECT_EQ(g.script->opened, 3) << "12, 12 and 6";
  EXPECT_EQ(g.script->asked.size(), 30u);
  EXPECT_EQ(g.headers(), 30);
}

TEST(MessageRepair, AnUnreachableProviderPausesTheAccountAndMarksNothing) {
  struct Case {
    const char* name;
    SourceError error;
    bool paused;
  };
  orvel_source::ProviderFailure down;
  down.kind = orvel_source::FailureKind::Unavailable;
  const std::vector<Case> cases = {
      {"offline", SourceError(SourceError::Offline{}), true},
      {"unavailable", SourceError(SourceError::Provider{down}), true},
      {"rate limited", rate_limited(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig g;
    g.messages(3);
    g.script->fails.emplace(g.id(0), c.error);
    ASSERT_TRUE(g.repair());
    g.finish_jobs();
    EXPECT_FALSE(g.running());
    EXPECT_EQ(g.unavailable(), 0);
    EXPECT_EQ(g.r.w().viewer().views().warm_paused(g.r.account), c.paused);
    // While paused no batch starts.
    ASSERT_TRUE(g.repair());
    EXPECT_EQ(g.running(), !c.paused);
  }
}

TEST(MessageRepair, AStaleOrCancelledBatchChangesNothing) {
  Rig g;
  g.messages(4);
  ASSERT_TRUE(g.repair());
  const auto task = g.r.w().upkeep().repairs().at(g.r.account).first;
  auto done = g.next_done();
  ASSERT_TRUE(done);
  auto* repaired = std::get_if<Done::Repair>(&done->v);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->task, task);
  // A result of another task number is dropped.
  Done::Repair stale = *repaired;
  stale.task = task + 1;
  g.apply(Done(std::move(stale)));
  EXPECT_EQ(g.headers(), 0);
  EXPECT_TRUE(g.running());
  // Cancelled meanwhile: the result that still arrives finds no entry.
  g.r.w().upkeep().cancel_repair(g.r.account);
  EXPECT_FALSE(g.running());
  EXPECT_FALSE(g.shown_running());
  g.apply(std::move(*done));
  EXPECT_EQ(g.headers(), 0);
  EXPECT_FALSE(g.running());
  // The account is a candidate again at the next trigger.
  ASSERT_TRUE(g.repair());
  EXPECT_TRUE(g.running());
  g.finish_jobs();
  EXPECT_EQ(g.headers(), 4);
}

TEST(MessageRepair, TheEndOfASyncPassStartsABatch) {
  Rig g;
  g.messages(2);
  g.r.rt->block_on([](Worker& w, std::string a) -> asio::awaitable<void> {
    w.sync().sync_end(a, Result<bool, Fault>(true));
    co_return;
  }(g.r.w(), g.r.account));
  EXPECT_TRUE(g.running());
  g.finish_jobs();
  EXPECT_EQ(g.headers(), 2);
}

}  // namespace repair_messages_test
}  // namespace orvel_engine::worker
