// Body warming on a demonstration profile: the gates that stop a pass, one
// speculative read at a time until every chosen conversation is whole, a
// failed message passed over until the scope is set again, the status kept
// and announced only when it changes; and the open conversation's eager
// reads, their cancelling, and an account's reads cancelled with its status.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/bodies/body_reader.hpp"
#include "orvel_engine/worker/sync/demo_testing.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_engine/worker/upkeep/maintenance.hpp"
#include "orvel_engine/worker/views/viewer.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/warm_bodies.hpp"

namespace orvel_engine::worker {
namespace warm_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using orvel_api::accounts::NetworkPath;
using orvel_api::accounts::PrefetchStatus;
using orvel_api::list::Key;
using orvel_api::reader::ContentState;
using orvel_core::Result;

constexpr std::uint32_t kWarmDemo = 20261228;

// A demonstration profile with its first account pulled in, nothing of it
// watched, fetching ahead on.
struct Rig {
  Rig() {
    auto built = task::Runtime::build({});
    EXPECT_TRUE(built);
    if (built) rt = std::move(*built);
    EXPECT_TRUE(rig.worker);
    if (!rt || !rig.worker) return;
    auto all = testing::pull_first_demo_account(w(), *rt, kWarmDemo);
    EXPECT_FALSE(all.empty());
    if (!all.empty()) account = all.front();
    EXPECT_TRUE(w().store.schema_steps().init_google());
    w().settings.prefetch = true;
    rig.changes();
  }
  ~Rig() {
    if (rig.worker) w().jobs.abort_all();
    if (rt) rt->shutdown();
  }
  Worker& w() { return *rig.worker; }

  // Runs `body` as the owner, on the runtime.
  template <class F>
  auto owner(F body) {
    return rt->block_on([](F f) -> asio::awaitable<std::invoke_result_t<F&>> { co_return f(); }(std::move(body)));
  }
  Result<void, Fault> warm() {
    return owner([this] { return w().viewer().warm(account); });
  }
  // Routes finished jobs until none is left.
  void drive() {
    rt->block_on([](Worker& w) -> asio::awaitable<void> {
      while (!w.jobs.is_empty()) {
        auto job = co_await w.jobs.async_join_next();
        if (!job) break;
        if (*job) co_await w.finish(std::move(**job));
      }
    }(w()));
  }
  std::optional<PrefetchStatus> status() {
    auto m = w().read->prefetch.read();
    auto it = m->find(account);
    if (it == m->end()) return std::nullopt;
    return it->second;
  }
  std::vector<MessageKey> speculative() {
    std::vector<MessageKey> out;
    for (const auto& [at, watch] : w().bodies().fetches().watches)
      if (watch.background && !watch.arrival) out.push_back(at);
    return out;
  }
  std::vector<std::string> threads() {
    auto t = orvel_store::warm_threads(w().store, account, "@inboxes");
    EXPECT_TRUE(t);
    return t ? *t : std::vector<std::string>{};
  }
  // The chosen conversations' messages still to fetch.
  std::size_t missing() {
    std::size_t n = 0;
    for (const auto& t : threads()) {
      auto m = orvel_store::missing_google_bodies(w().store, account, t, 641);
      EXPECT_TRUE(m);
      if (m) n += m->size();
    }
    return n;
  }

  std::unique_ptr<task::Runtime> rt;
  testing::WorkerRig rig;
  std::string account;
};

TEST(BodyWarming, EachGateStopsThePassAndRecordsWhatItShould) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> set;
    bool read;
    std::optional<NetworkPath> recorded;  // none: no status stored
  };
  const std::vector<Case> cases = {
      {"fetching ahead off", [](Rig& r) { r.w().settings.prefetch = false; }, false, std::nullopt},
      {"an arrival waits for its body",
       [](Rig& r) { r.w().upkeep().arrivals().bodies.emplace_back(1, Key{r.account, r.threads().front()}, "m"); },
       false, std::nullopt},
      {"paused", [](Rig& r) { r.w().viewer().views().pause_warm(r.account); }, false, NetworkPath::Offline},
      {"metered", [](Rig& r) { r.w().connectivity.assume(NetworkPath::Metered); }, false, NetworkPath::Metered},
      {"constrained", [](Rig& r) { r.w().connectivity.assume(NetworkPath::Constrained); }, false,
       NetworkPath::Constrained},
      {"offline", [](Rig& r) { r.w().connectivity.assume(NetworkPath::Offline); }, false, NetworkPath::Offline},
      {"unknown counts as unmetered", [](Rig&) {}, true, NetworkPath::Unmetered},
      {"unmetered", [](Rig& r) { r.w().connectivity.assume(NetworkPath::Unmetered); }, true, NetworkPath::Unmetered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_FALSE(r.account.empty());
    ASSERT_FALSE(r.threads().empty());
    c.set(r);
    ASSERT_TRUE(r.warm());
    EXPECT_EQ(r.speculative().size(), c.read ? 1u : 0u);
    auto s = r.status();
    ASSERT_EQ(s.has_value(), c.recorded.has_value());
    if (!s) continue;
    EXPECT_EQ(s->path, *c.recorded);
    EXPECT_EQ(s->active, c.read);
    if (c.read) {
      EXPECT_EQ(s->targets, r.threads().size());
    }
  }
}

TEST(BodyWarming, WarmsTheChosenConversationsOneReadAtATimeWithoutAReader) {
  Rig r;
  ASSERT_FALSE(r.account.empty());
  const std::size_t before = r.missing();
  ASSERT_GT(before, 1u);
  ASSERT_TRUE(r.warm());
  ASSERT_EQ(r.speculative().size(), 1u);
  // A second call while the read runs starts nothing more.
  ASSERT_TRUE(r.warm());
  EXPECT_EQ(r.speculative().size(), 1u);
  // Each finished read warms the next message.
  r.drive();
  EXPECT_EQ(r.missing(), 0u);
  EXPECT_TRUE(r.w().bodies().fetches().watches.empty());
  auto s = r.status();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->targets, r.threads().size());
  EXPECT_EQ(s->ready, s->targets);
  EXPECT_FALSE(s->active);
  EXPECT_FALSE(s->capped);
}

// The account's warm budget: 640 messages and 8 MiB. At either no read
// starts, and the status is capped as some chosen conversation is not ready.
TEST(BodyWarming, TheWarmBudgetStopsNewReads) {
  struct Case {
    const char* name;
    int messages;
    std::int64_t bytes;  // spread over the messages
    bool read;
  };
  const std::vector<Case> cases = {
      {"639 messages", 639, 639, true},
      {"640 messages", 640, 640, false},
      {"one byte short of 8 MiB", 2, 8388607, true},
      {"8 MiB", 2, 8388608, false},
      {"beyond 8 MiB", 2, 9000000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_FALSE(r.account.empty());
    ASSERT_GT(r.missing(), 0u);
    // Warm bodies held for a chosen conversation (of messages filed apart,
    // so that what the conversation lacks stays as it was).
    const std::string a = r.account;
    const std::string held = r.threads().front();
    const std::string count = std::to_string(c.messages);
    const std::string first = std::to_string(c.bytes - (c.messages - 1));
    ASSERT_TRUE(r.rig.sql(
        "INSERT INTO conversations VALUES('" + a + "','warm-filler','Filler',0,'primary',0);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + count + ") "
        "INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) "
        "SELECT '" + a + "','filler'||i,'warm-filler','x',0,'',0,0 FROM n;"
        "INSERT INTO google_warm(a,entry,thread,hint,bytes) SELECT a,id,'" + held + "','',"
        "CASE id WHEN 'filler1' THEN " + first + " ELSE 1 END FROM entries WHERE a='" + a +
        "' AND conversation='warm-filler';"));
    ASSERT_TRUE(r.warm());
    EXPECT_EQ(r.speculative().size(), c.read ? 1u : 0u);
    auto s = r.status();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->messages, static_cast<std::uint64_t>(c.messages));
    EXPECT_EQ(s->bytes, static_cast<std::uint64_t>(c.bytes));
    EXPECT_EQ(s->active, c.read);
    EXPECT_LT(s->ready, s->targets);
    EXPECT_EQ(s->capped, !c.read);
  }
}

TEST(BodyWarming, AFailedMessageIsPassedOverUntilTheScopeIsSetAgain) {
  Rig r;
  ASSERT_FALSE(r.account.empty());
  ASSERT_TRUE(r.warm());
  ASSERT_EQ(r.speculative().size(), 1u);
  const MessageKey first = r.speculative().front();
  r.owner([&] {
    r.w().bodies().cancel_spec(r.account);
    return 0;
  });
  r.w().bodies().fetches().warm_failed[r.account].insert(first.second);
  ASSERT_TRUE(r.warm());
  ASSERT_EQ(r.speculative().size(), 1u);
  EXPECT_NE(r.speculative().front(), first);
  ASSERT_TRUE(r.status());
  EXPECT_TRUE(r.status()->capped);
  EXPECT_TRUE(r.w().bodies().fetches().warm_failed[r.account].contains(first.second));

  r.owner([&] { return static_cast<bool>(r.w().viewer().visible_scope(r.account, "@inboxes")); });
  EXPECT_FALSE(r.w().bodies().fetches().warm_failed.contains(r.account));
}

TEST(BodyWarming, PausingCancelsTheSpeculativeReadAndShowsOffline) {
  Rig r;
  ASSERT_FALSE(r.account.empty());
  ASSERT_TRUE(r.warm());
  ASSERT_EQ(r.speculative().size(), 1u);
  r.owner([&] {
    r.w().viewer().pause_warm(r.account);
    return 0;
  });
  EXPECT_TRUE(r.speculative().empty());
  ASSERT_TRUE(r.status());
  EXPECT_EQ(r.status()->path, NetworkPath::Offline);
  EXPECT_FALSE(r.status()->active);
  // Resumed, warming goes on.
  r.w().viewer().views().resume_warm(r.account);
  ASSERT_TRUE(r.warm());
  EXPECT_EQ(r.speculative().size(), 1u);
}

TEST(BodyWarming, TheStatusIsAnnouncedOnlyWhenItChanges) {
  Rig r;
  ASSERT_FALSE(r.account.empty());
  const PrefetchStatus s{NetworkPath::Unmetered, 3, 1, 2, 100, false, false};
  ASSERT_TRUE(r.w().viewer().warm_state(r.account, s));
  ASSERT_TRUE(r.w().viewer().warm_state(r.account, s));
  r.w().flush_change();
  EXPECT_EQ(r.rig.changes().size(), 1u);
  PrefetchStatus other = s;
  other.capped = true;
  ASSERT_TRUE(r.w().viewer().warm_state(r.account, other));
  r.w().flush_change();
  EXPECT_EQ(r.rig.changes().size(), 1u);
  EXPECT_EQ(r.status(), other);
}

TEST(BodyWarming, RestoringFillsTheStatusOfAGmailAccount) {
  Rig r;
  ASSERT_FALSE(r.account.empty());
  testing::add_google_record(r.w(), r.account);
  ASSERT_TRUE(r.w().viewer().restore_warm());
  auto s = r.status();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->path, NetworkPath::Unknown);
  EXPECT_EQ(s->targets, r.threads().size());
  EXPECT_LT(s->ready, s->targets);
  EXPECT_FALSE(s->active);
  // Nothing is announced at start-up.
  r.w().flush_change();
  EXPECT_TRUE(r.rig.changes().empty());
}

// The open conversation.

struct OpenRig : Rig {
  Key key() { return Key{account, threads().front()}; }
  std::vector<MessageKey> eager() {
    std::vector<MessageKey> out;
    for (const auto& [at, watch] : w().bodies().fetches().watches)
      if (!watch.background && !watch.arrival && watch.replies.empty()) out.push_back(at);
    return out;
  }
  Result<void, Fault> open(const Key& k) {
    return owner([&] { return w().viewer().open_google(k); });
  }
};

TEST(OpenConversation, ItsBodiesAreReadOneAfterTheOther) {
  OpenRig r;
  ASSERT_FALSE(r.account.empty());
  const Key key = r.key();
  ASSERT_TRUE(r.open(key));
  ASSERT_EQ(r.eager().size(), 1u);
  EXPECT_EQ(r.eager().front().first, key);
  EXPECT_EQ(r.w().viewer().views().eager(), key);
  // Opening it again keeps its read.
  const MessageKey reading = r.eager().front();
  ASSERT_TRUE(r.open(key));
  ASSERT_EQ(r.eager().size(), 1u);
  EXPECT_EQ(r.eager().front(), reading);
  // Warming passes over the open conversation.
  ASSERT_TRUE(r.warm());
  for (const auto& at : r.speculative()) EXPECT_NE(at.first, key);
}

TEST(OpenConversation, ClosingCancelsOnlyTheReadsNobodyWaitsFor) {
  OpenRig r;
  ASSERT_FALSE(r.account.empty());
  const auto all = r.threads();
  ASSERT_GE(all.size(), 2u);
  const Key key = r.key();
  ASSERT_TRUE(r.open(key));
  ASSERT_EQ(r.eager().size(), 1u);
  const MessageKey eager = r.eager().front();
  // A speculative read of the same conversation stays.
  auto missing = orvel_store::missing_google_bodies(r.w().store, r.account, key.id, 641);
  ASSERT_TRUE(missing);
  std::optional<std::string> other;
  for (const auto& m : *missing)
    if (m != eager.second) other = m;
  if (other) {
    ASSERT_TRUE(r.owner([&] { return r.w().bodies().queue_single_body(0, key, *other, true, kBodyCap, std::nullopt); }));
  }
  r.rig.changes();

  ASSERT_TRUE(r.owner([&] { return r.w().viewer().close_eager(); }));
  EXPECT_FALSE(r.w().viewer().views().eager());
  EXPECT_FALSE(r.w().bodies().fetches().watches.contains(eager));
  if (other) {
    EXPECT_TRUE(r.w().bodies().fetches().watches.contains(MessageKey{key, *other}));
  }
  {
    auto states = r.w().read->content_states.read();
    EXPECT_FALSE(states->contains(read::ContentKey{eager.first, eager.second}));
  }
  r.w().flush_change();
  EXPECT_EQ(r.rig.changes().size(), 1u);
  // Nothing left to cancel: nothing announced.
  ASSERT_TRUE(r.owner([&] { return r.w().viewer().close_eager(); }));
  r.w().flush_change();
  EXPECT_TRUE(r.rig.changes().empty());
}

TEST(OpenConversation, OfflineItPinsButReadsNothing) {
  OpenRig r;
  ASSERT_FALSE(r.account.empty());
  const Key key = r.key();
  auto missing = orvel_store::missing_google_bodies(r.w().store, r.account, key.id, 641);
  ASSERT_TRUE(missing && !missing->empty());
  ASSERT_TRUE(r.w().store.schema_steps().init_google());
  ASSERT_TRUE(r.w().store.connection().execute("INSERT INTO google_warm VALUES(?1,?2,?3,'1',10)", r.account,
                                               missing->front(), key.id));
  r.w().connectivity.assume(NetworkPath::Offline);
  ASSERT_TRUE(r.open(key));
  EXPECT_TRUE(r.w().bodies().fetches().watches.empty());
  auto usage = orvel_store::warm_usage(r.w().store, r.account);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->first, 0u);
}

TEST(OpenConversation, EveryMissingMessageFailedEndsWithoutARead) {
  OpenRig r;
  ASSERT_FALSE(r.account.empty());
  const Key key = r.key();
  auto missing = orvel_store::missing_google_bodies(r.w().store, r.account, key.id, 641);
  ASSERT_TRUE(missing && !missing->empty());
  r.w().viewer().views().set_eager(key);
  {
    auto states = r.w().read->content_states.lock();
    for (const auto& m : *missing) states->insert_or_assign(read::ContentKey{key, m}, ContentState::Failed{Fault(Fault::Invalid{})});
  }
  ASSERT_TRUE(r.owner([&] { return r.w().bodies().advance_open(key); }));
  EXPECT_TRUE(r.w().bodies().fetches().watches.empty());
  // Opening it again tries the failed bodies again.
  ASSERT_TRUE(r.open(key));
  EXPECT_EQ(r.eager().size(), 1u);
}

TEST(CancelledReads, AnAccountsReadsGoWithItsStatus) {
  Rig r;
  ASSERT_FALSE(r.account.empty());
  ASSERT_TRUE(r.warm());
  ASSERT_TRUE(r.status());
  r.w().bodies().fetches().warm_failed[r.account].insert("m");
  r.owner([&] {
    r.w().bodies().cancel_account_reads(r.account);
    return 0;
  });
  EXPECT_TRUE(r.w().bodies().fetches().watches.empty());
  EXPECT_FALSE(r.status());
  EXPECT_FALSE(r.w().bodies().fetches().warm_failed.contains(r.account));
}

}  // namespace warm_test
}  // namespace orvel_engine::worker
