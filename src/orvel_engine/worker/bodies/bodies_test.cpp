#include "orvel_engine/worker/bodies/bodies.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <map>

#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/sync/demo_testing.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/http/stand_in_http.hpp"

namespace orvel_engine::worker {
namespace bodies_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using orvel_api::accounts::NetworkPath;
using orvel_api::answer::Answer;
using orvel_api::reader::ContentState;
using orvel_core::Err;
using orvel_core::Result;
using testing::WorkerRig;

constexpr std::uint32_t kBodiesDemo = 20261125;

// A demonstration profile with its first account pulled in; no account is
// watched unless a test tracks one.
struct BodyRig {
  BodyRig() {
    auto built = task::Runtime::build({});
    EXPECT_TRUE(built);
    if (built) rt = std::move(*built);
    EXPECT_TRUE(rig.worker);
    if (!rt || !rig.worker) return;
    all = testing::pull_first_demo_account(w(), *rt, kBodiesDemo);
    EXPECT_GE(all.size(), 2u);
    if (all.empty()) return;
    account = all.front();
    auto found =
        w().store.connection().query_rows<std::string, std::string, std::string, std::int64_t>(
            "SELECT e.conversation,p.entry,p.id,p.size FROM parts p JOIN entries e ON "
            "(e.a,e.id)=(p.a,p.entry) WHERE "
            "p.a=?1 AND p.filename IS NULL AND p.downloadable AND p.original IS NULL ORDER BY "
            "p.entry LIMIT 1",
            account);
    EXPECT_TRUE(found && found->size() == 1);
    if (found && found->size() == 1) {
      auto& [conversation, entry, part_id, part_size] = found->front();
      key = orvel_api::list::Key(account, conversation);
      message = entry;
      part = part_id;
      size = static_cast<std::uint64_t>(part_size);
    }
  }
  ~BodyRig() {
    w().jobs.abort_all();
    if (rt) rt->shutdown();
  }
  Worker& w() { return *rig.worker; }

  std::pair<std::uint64_t, task::OneshotReceiver<Outcome>> asker() {
    auto [tx, rx] = task::oneshot<Outcome>();
    return {w().ask(std::move(tx)), std::move(rx)};
  }
  // Queues as the owner does, on the runtime.
  Result<void, Fault> queue(std::uint64_t reply, const orvel_api::list::Key& k,
                            const std::string& m, std::uint64_t cap = kBodyCap,
                            bool background = false) {
    return rt->block_on([](Worker& w, std::uint64_t reply, orvel_api::list::Key k, std::string m,
                           std::uint64_t cap,
                           bool background) -> asio::awaitable<Result<void, Fault>> {
      co_return w.bodies().queue_single_body(reply, k, m, background, cap, std::nullopt);
    }(w(), reply, k, m, cap, background));
  }
  // Routes finished jobs until none is left; how many were routed.
  int drive() {
    return rt->block_on([](Worker& w) -> asio::awaitable<int> {
      int n = 0;
      while (!w.jobs.is_empty()) {
        auto job = co_await w.jobs.async_join_next();
        if (!job) break;
        if (*job) {
          ++n;
          co_await w.finish(std::move(**job));
        }
      }
      co_return n;
    }(w()));
  }
  void finish(Done done) { rt->block_on(w().finish(std::move(done))); }

  std::optional<ContentState> state(const orvel_api::list::Key& k, const std::string& m) {
    auto states = w().read->content_states.lock();
    auto found = states->find({k, m});
    if (found == states->end()) return std::nullopt;
    return found->second;
  }
  bool stored(const std::string& m, const std::string& p) {
    return *w().store.connection().query_one<bool>(
        "SELECT original IS NOT NULL FROM parts WHERE a=?1 AND entry=?2 AND id=?3", account, m, p);
  }

  std::unique_ptr<task::Runtime> rt;
  WorkerRig rig;
  std::vector<std::string> all;
  std::string account;
  orvel_api::list::Key key;
  std::string message;
  std::string part;
  std::uint64_t size = 0;
};

Outcome hydrated() {
  return Outcome(Answer(Answer::Hydrated{}));
}

TEST(SingleBodyFetch, ADemonstrationBodyIsStoredAndItsReadersAnswered) {
  BodyRig r;
  ASSERT_TRUE(r.rt);
  ASSERT_FALSE(r.message.empty());
  auto [first, first_answer] = r.asker();
  auto [second, second_answer] = r.asker();
  ASSERT_TRUE(r.queue(first, r.key, r.message));
  // A second reader joins the running fetch; a background request adds nothing.
  ASSERT_TRUE(r.queue(second, r.key, r.message));
  ASSERT_TRUE(r.queue(0, r.key, r.message, kBodyCap, true));
  ASSERT_EQ(r.w().bodies().fetches().watches.size(), 1u);
  const BodyWatch& watch = r.w().bodies().fetches().watches.begin()->second;
  EXPECT_EQ(watch.replies, (std::vector<std::uint64_t>{first, second}));
  EXPECT_EQ(watch.part, r.part);
  EXPECT_FALSE(watch.background);
  EXPECT_EQ(r.state(r.key, r.message), ContentState(ContentState::Loading{}));
  EXPECT_EQ(r.w().jobs.len(), 1u);

  EXPECT_EQ(r.drive(), 1);
  EXPECT_TRUE(r.stored(r.message, r.part));
  EXPECT_TRUE(r.w().bodies().fetches().watches.empty());
  EXPECT_FALSE(r.state(r.key, r.message));
  for (auto* rx : {&first_answer, &second_answer}) {
    auto got = rx->try_take();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, hydrated());
  }
  auto changes = r.rig.changes();
  ASSERT_GE(changes.size(), 2u);
  EXPECT_TRUE(changes.back().reader);
  EXPECT_TRUE(changes.back().list);

  // Nothing is missing any more: answered at once, no fetch.
  auto [third, third_answer] = r.asker();
  ASSERT_TRUE(r.queue(third, r.key, r.message));
  EXPECT_TRUE(r.w().bodies().fetches().watches.empty());
  EXPECT_TRUE(r.w().jobs.is_empty());
  auto got = third_answer.try_take();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, hydrated());
}

// What a request is answered with when the fetch cannot start or its job
// fails, and what it leaves behind.
TEST(SingleBodyFetch, FailuresAreAnsweredAndLeaveNoFetch) {
  struct Case {
    const char* name;
    std::function<void(BodyRig&)> arrange;
    std::function<std::pair<orvel_api::list::Key, std::string>(BodyRig&)> target;
    std::uint64_t cap;
    Fault want;
    bool started;  // a job ran, and its fault is the message's content state
  };
  auto the_message = [](BodyRig& r) { return std::pair{r.key, r.message}; };
  const std::vector<Case> cases = {
      {"no demonstration account of that id",
       [](BodyRig& r) {
         ASSERT_TRUE(r.rig.sql(
             "INSERT INTO accounts VALUES('ghost','Ghost','synthetic','Ghost',NULL,0,'labels',1);"
             "INSERT INTO conversations VALUES('ghost','t1','Hello',0,'primary',0);"
             "INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) "
             "VALUES('ghost','ghost:m1','t1','Ann',0,'',0,0);"
             "INSERT INTO parts(a,entry,id,mime,size,downloadable) "
             "VALUES('ghost','ghost:m1','body','text/plain',5,1);"));
       },
       [](BodyRig&) {
         return std::pair{orvel_api::list::Key("ghost", "t1"), std::string("ghost:m1")};
       },
       kBodyCap, Fault(Fault::Invalid{}), true},
      {"other accounts are watched but not this one", [](BodyRig& r) { r.w().accounts().track(r.all.back()); },
       the_message, kBodyCap, Fault(Fault::Stale{}), false},
      {"the message is not in the conversation", [](BodyRig&) {},
       [](BodyRig& r) {
         return std::pair{orvel_api::list::Key(r.account, "no-such-thread"), r.message};
       },
       kBodyCap, Fault(Fault::Invalid{}), false},
      {"offline, for a watched account",
       [](BodyRig& r) {
         r.w().accounts().track(r.account);
         r.w().connectivity.assume(NetworkPath::Offline);
       },
       the_message, kBodyCap, Fault(Fault::Offline{}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyRig r;
    ASSERT_TRUE(r.rt);
    c.arrange(r);
    auto [k, m] = c.target(r);
    auto [id, answer] = r.asker();
    auto queued = r.queue(id, k, m, c.cap);
    if (!c.started) {
      ASSERT_FALSE(queued);
      EXPECT_EQ(queued.error(), c.want);
      EXPECT_TRUE(r.w().bodies().fetches().watches.empty());
      EXPECT_TRUE(r.w().jobs.is_empty());
      EXPECT_FALSE(r.state(k, m));
      EXPECT_FALSE(answer.try_take());
      continue;
    }
    ASSERT_TRUE(queued);
    EXPECT_EQ(r.drive(), 1);
    auto got = answer.try_take();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Outcome(Err(c.want)));
    EXPECT_EQ(r.state(k, m), ContentState(ContentState::Failed{c.want}));
    EXPECT_TRUE(r.w().bodies().fetches().watches.empty());
  }
}

// A fetch asked for within a cap smaller than the body fails; none of it is
// stored, and the same message fetched within the full cap is. (The cap
// holds the readable text too, so the body's own size is not enough.)
TEST(SingleBodyFetch, ABodyLargerThanTheCapIsNotFetched) {
  BodyRig r;
  ASSERT_TRUE(r.rt);
  ASSERT_GT(r.size, 1u);
  for (auto [cap, fetched] : {std::pair{r.size - 1, false}, std::pair{kBodyCap, true}}) {
    SCOPED_TRACE(cap);
    auto [id, answer] = r.asker();
    ASSERT_TRUE(r.queue(id, r.key, r.message, cap));
    EXPECT_EQ(r.drive(), 1);
    auto got = answer.try_take();
    ASSERT_TRUE(got);
    EXPECT_EQ(static_cast<bool>(*got), fetched);
    EXPECT_EQ(r.stored(r.message, r.part), fetched);
    if (!fetched) {
      // A refusal of the source, not a broken message.
      ASSERT_TRUE(std::holds_alternative<Fault::Provider>(got->error().v));
      r.w().read->content_states.lock()->clear();
    }
  }
}

// Results of a fetch the owner has moved on from change nothing but their
// own bookkeeping.
TEST(SingleBodyFetch, AStaleResultIsDropped) {
  BodyRig r;
  ASSERT_TRUE(r.rt);
  r.w().accounts().track(r.account);
  const std::uint64_t generation = r.w().sync().runs().watches.at(r.account).generation;
  auto [id, answer] = r.asker();
  ASSERT_TRUE(r.queue(id, r.key, r.message));
  const std::uint64_t seq = r.w().bodies().fetches().watches.begin()->second.seq;
  EXPECT_GT(seq, generation);

  // Another fetch's sequence: the running fetch is left as it is.
  r.finish(Done(Done::Bodies{r.key, r.message, seq + 1, generation, Bodies(Bodies::Parts{})}));
  EXPECT_EQ(r.w().bodies().fetches().watches.size(), 1u);
  EXPECT_FALSE(answer.try_take());

  // The account was watched anew meanwhile: Stale for the readers, no
  // failure state, nothing stored.
  r.finish(Done(Done::Bodies{
      r.key, r.message, seq, generation - 1,
      Bodies(Bodies::Parts{{{r.part, "not the body", std::nullopt}}, {}, std::nullopt})}));
  EXPECT_TRUE(r.w().bodies().fetches().watches.empty());
  EXPECT_FALSE(r.state(r.key, r.message));
  EXPECT_FALSE(r.stored(r.message, r.part));
  auto got = answer.try_take();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Outcome(Err(Fault(Fault::Stale{}))));

  // The job's own result finds no fetch any more.
  EXPECT_EQ(r.drive(), 1);
  EXPECT_FALSE(r.stored(r.message, r.part));
}

TEST(SingleBodyFetch, GenerationZeroAppliesOnlyWithoutWatchedAccounts) {
  for (bool watched : {false, true}) {
    SCOPED_TRACE(watched);
    BodyRig r;
    ASSERT_TRUE(r.rt);
    auto [id, answer] = r.asker();
    ASSERT_TRUE(r.queue(id, r.key, r.message));
    const std::uint64_t seq = r.w().bodies().fetches().watches.begin()->second.seq;
    if (watched) r.w().accounts().track(r.all.back());
    r.finish(Done(Done::Bodies{
        r.key, r.message, seq, 0,
        Bodies(Bodies::Parts{{{r.part, "the body", std::nullopt}}, {}, std::nullopt})}));
    auto got = answer.try_take();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, watched ? Outcome(Err(Fault(Fault::Stale{}))) : hydrated());
    EXPECT_EQ(r.stored(r.message, r.part), !watched);
  }
}

// A fetch that re-read the message's structure leaves that part list stored
// in place of the old one, with the bodies it brought and its cut parts; a
// body for a part the list does not hold stores nothing.
TEST(SingleBodyFetch, AReReadStructureIsStoredWithItsBodies) {
  const std::vector<orvel_source::Part> structure = {
      {"x.1", "text/plain", "utf-8", std::nullopt, std::nullopt, 5, false, true},
      {"x.2", "text/html", std::nullopt, "c@x", std::nullopt, 9, false, true},
      {"x.3", "application/pdf", std::nullopt, std::nullopt, "a.pdf", 70, true, true}};
  struct Case {
    const char* name;
    std::vector<orvel_store::FetchedPart> fetched;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"bodies of its parts", {{"x.1", "hello", "hello"}, {"x.2", "<p>hi</p>", std::nullopt}}, true},
      {"a body of a part it does not hold", {{"x.1", "hello", "hello"}, {"x.9", "?", std::nullopt}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyRig r;
    ASSERT_TRUE(r.rt);
    auto rows = [&r] {
      auto got = r.w().store.connection().query_one<std::string>(
          "SELECT group_concat(row,' | ') FROM (SELECT p.id||' '||p.mime||' '||coalesce(p.filename,'-')||' '||"
          "p.size||' '||coalesce(p.original,'-')||' '||coalesce(p.readable,'-')||' '||coalesce(d.charset,'-')||"
          "' '||coalesce(d.cid,'-')||' '||EXISTS(SELECT 1 FROM part_cut k WHERE (k.a,k.entry,k.part)="
          "(p.a,p.entry,p.id)) AS row FROM parts p LEFT JOIN mime_descriptor d ON "
          "(d.a,d.entry,d.part)=(p.a,p.entry,p.id) WHERE p.a=?1 AND p.entry=?2 ORDER BY p.id)",
          r.account, r.message);
      return got ? *got : got.error().message();
    };
    const std::string before = rows();
    auto [id, answer] = r.asker();
    ASSERT_TRUE(r.queue(id, r.key, r.message));
    const std::uint64_t seq = r.w().bodies().fetches().watches.begin()->second.seq;
    r.finish(Done(Done::Bodies{r.key, r.message, seq, 0,
                               Bodies(Bodies::Parts{c.fetched, {"x.1"}, structure})}));
    auto got = answer.try_take();
    ASSERT_TRUE(got);
    if (c.stored) {
      EXPECT_EQ(*got, hydrated());
      EXPECT_EQ(rows(),
                "x.1 text/plain - 5 hello hello utf-8 - 1 | x.2 text/html - 9 <p>hi</p> - - c@x 0 | "
                "x.3 application/pdf a.pdf 70 - - - - 0");
    } else {
      ASSERT_FALSE(*got);
      EXPECT_TRUE(std::holds_alternative<Fault::Invalid>(got->error().v)) << got->error().message();
      EXPECT_EQ(rows(), before);
    }
    // The fetch's own job finds it answered.
    EXPECT_EQ(r.drive(), 1);
  }
}

// A person's request that joined a background read stopped at its cap
// starts a full-size fetch, which answers it.
TEST(SingleBodyFetch, ACappedReadAPersonJoinedIsFetchedAgainInFull) {
  BodyRig r;
  ASSERT_TRUE(r.rt);
  ASSERT_TRUE(r.queue(0, r.key, r.message, 1000, true));
  auto [id, answer] = r.asker();
  ASSERT_TRUE(r.queue(id, r.key, r.message));
  const std::uint64_t seq = r.w().bodies().fetches().watches.begin()->second.seq;
  EXPECT_FALSE(r.w().bodies().fetches().watches.begin()->second.background);

  r.finish(Done(Done::Bodies{r.key, r.message, seq, 0, Bodies(Bodies::Capped{})}));
  ASSERT_EQ(r.w().bodies().fetches().watches.size(), 1u);
  const BodyWatch& again = r.w().bodies().fetches().watches.begin()->second;
  EXPECT_GT(again.seq, seq);
  EXPECT_EQ(again.cap, kBodyCap);
  EXPECT_EQ(again.replies, std::vector<std::uint64_t>{id});
  EXPECT_FALSE(again.background);
  EXPECT_FALSE(answer.try_take());

  EXPECT_EQ(r.drive(), 2);  // the first job's own value finds no fetch of its own
  auto got = answer.try_take();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, hydrated());
  EXPECT_TRUE(r.stored(r.message, r.part));
}

// How a background read's end is followed up: no failure state for the
// reader, warming told what to skip.
TEST(SingleBodyFetch, BackgroundReadsTellWarmingWhatToSkip) {
  struct Case {
    const char* name;
    Result<Bodies, Fault> outcome;
    Outcome answer;
    bool warm_failed;
    bool size_deferred;
  };
  const std::vector<Case> cases = {
      {"stopped at its cap", Bodies(Bodies::Capped{}), Outcome(Err(Fault(Fault::Invalid{}))), false,
       true},
      {"failed", Err(Fault(Fault::Invalid{})), Outcome(Err(Fault(Fault::Invalid{}))), true, false},
      {"failed offline", Err(Fault(Fault::Offline{})), Outcome(Err(Fault(Fault::Offline{}))), false,
       false},
      {"stored", Bodies(Bodies::Parts{{{"", "", std::nullopt}}, {}, std::nullopt}), hydrated(),
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyRig r;
    ASSERT_TRUE(r.rt);
    ASSERT_TRUE(r.w().store.init_google());
    auto [id, answer] = r.asker();
    ASSERT_TRUE(r.queue(id, r.key, r.message, 1000, true));
    const std::uint64_t seq = r.w().bodies().fetches().watches.begin()->second.seq;
    auto outcome = c.outcome;
    if (outcome && std::holds_alternative<Bodies::Parts>(outcome->v))
      std::get<Bodies::Parts>(outcome->v).fetched.front() = {r.part, "the body", std::nullopt};
    r.finish(Done(Done::Bodies{r.key, r.message, seq, 0, std::move(outcome)}));
    auto got = answer.try_take();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.answer);
    EXPECT_FALSE(r.state(r.key, r.message));
    EXPECT_EQ(r.w().bodies().fetches().warm_failed[r.account].contains(r.message), c.warm_failed);
    auto skip = r.w().store.connection().query_optional<std::int64_t>(
        "SELECT cap FROM google_warm_skip WHERE a=?1 AND entry=?2", r.account, r.message);
    ASSERT_TRUE(skip);
    EXPECT_EQ(*skip, c.size_deferred ? std::optional<std::int64_t>(1000) : std::nullopt);
  }
}

// Gmail parts take the place of the message's placeholder; a warm-up's
// are recorded against the account's speculative bytes with the
// conversation and the part it was queued for, a person's are not.
TEST(SingleBodyFetch, GmailPartsReplaceThePlaceholder) {
  for (bool background : {false, true}) {
    SCOPED_TRACE(background ? "warm-up" : "a person's read");
    BodyRig r;
    ASSERT_TRUE(r.rt);
    ASSERT_TRUE(r.w().store.init_google());
    auto& c = r.w().store.connection();
    ASSERT_TRUE(c.execute("DELETE FROM parts WHERE a=?1 AND entry=?2", r.account, r.message));
    ASSERT_TRUE(c.execute("INSERT INTO parts(a,entry,id,mime,size,downloadable) "
                          "VALUES(?1,?2,'gmail-manifest','application/json',0,1)",
                          r.account, r.message));
    auto [id, answer] = r.asker();
    ASSERT_TRUE(r.queue(id, r.key, r.message, kBodyCap, background));
    const BodyWatch& w = r.w().bodies().fetches().watches.begin()->second;
    EXPECT_EQ(w.part, "gmail-manifest");
    const std::uint64_t seq = w.seq;
    const std::string text = "Just text";
    std::vector<std::byte> bytes;
    for (char ch : text) bytes.push_back(static_cast<std::byte>(ch));
    orvel_source::FetchedPart part{
        {"gpart:", "text/plain", std::nullopt, std::nullopt, std::nullopt, text.size(), false, true},
        std::nullopt,
        orvel_source::FetchedText{bytes, text}};
    r.finish(Done(Done::Bodies{r.key, r.message, seq, 0, Bodies(Bodies::Gmail{{part}})}));
    auto got = answer.try_take();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, hydrated());
    EXPECT_TRUE(r.stored(r.message, "gpart:"));
    auto warm = c.query_optional<std::string>(
        "SELECT thread||' '||hint||' '||bytes FROM google_warm WHERE a=?1 AND entry=?2", r.account, r.message);
    ASSERT_TRUE(warm);
    EXPECT_EQ(*warm, background ? std::optional<std::string>(r.key.id + " gmail-manifest 18") : std::nullopt);

    // Nothing left to replace: the same parts again are refused.
    ASSERT_TRUE(r.queue(0, r.key, r.message, kBodyCap, background));
    EXPECT_TRUE(r.w().bodies().fetches().watches.empty());
    auto store_again = r.w().bodies().apply_bodies(r.key, r.message, Bodies(Bodies::Gmail{{part}}), background, "x");
    EXPECT_FALSE(store_again);
  }
}

// A person's read stops the account's warm task first, even when the
// message needs nothing; a background read leaves it running.
TEST(SingleBodyFetch, APersonsReadStopsTheAccountsWarmTask) {
  BodyRig r;
  ASSERT_TRUE(r.rt);
  ASSERT_TRUE(r.queue(0, r.key, r.message));
  r.drive();
  ASSERT_TRUE(r.stored(r.message, r.part));
  auto warm = r.w().jobs.spawn(r.rt->executor(), []() -> asio::awaitable<Done> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
    co_return Done(Done::AttachmentScan{"x", Err(Fault(Fault::Closed{}))});
  }());
  r.w().bodies().fetches().warm_tasks.insert_or_assign(r.account, std::make_pair(std::uint64_t{1}, warm));
  ASSERT_TRUE(r.queue(0, r.key, r.message, 1000, true));
  EXPECT_TRUE(r.w().bodies().fetches().warm_tasks.contains(r.account));
  auto [id, answer] = r.asker();
  ASSERT_TRUE(r.queue(id, r.key, r.message));
  EXPECT_EQ(answer.try_take(), std::optional<Outcome>(hydrated()));
  EXPECT_FALSE(r.w().bodies().fetches().warm_tasks.contains(r.account));
  r.drive();  // ends at once: the warm task was stopped
  EXPECT_TRUE(warm.is_finished());
}

// A person joining a background fetch moves its Gmail requests to the front.
TEST(SingleBodyFetch, APersonJoiningAWarmUpRaisesItsPriority) {
  BodyRig r;
  ASSERT_TRUE(r.rt);
  auto endpoints = source_gmail::oauth::Endpoints::make(std::nullopt);
  ASSERT_TRUE(endpoints);
  auto api = source_gmail::http::Api::assemble(
      std::move(*endpoints), std::make_shared<source_gmail::testing::ScriptedHttp>(),
      source_gmail::oauth::ClientConfig(source_gmail::oauth::ClientConfig::File{"client.env"}), std::nullopt,
      nullptr);
  r.w().accounts().setup().keep_client(r.account, google::Cached{api});
  ASSERT_TRUE(r.queue(0, r.key, r.message, 1000, true));
  const BodyWatch& w = r.w().bodies().fetches().watches.begin()->second;
  EXPECT_EQ(w.lane.rank(), 2);
  // Another warm-up changes nothing.
  ASSERT_TRUE(r.queue(0, r.key, r.message, 1000, true));
  EXPECT_EQ(w.lane.rank(), 2);
  EXPECT_TRUE(w.background);
  auto [id, answer] = r.asker();
  ASSERT_TRUE(r.queue(id, r.key, r.message));
  EXPECT_EQ(w.lane.rank(), 0);
  EXPECT_FALSE(w.background);
  EXPECT_EQ(w.replies, std::vector<std::uint64_t>{id});
}

// A reader's failure is kept for the reader; when many states are kept, only
// the loading ones and those of the open conversation stay beside it.
TEST(SingleBodyFetch, AReadersFailureIsKeptAndTheStatesKeptBounded) {
  BodyRig r;
  ASSERT_TRUE(r.rt);
  const orvel_api::list::Key open(r.account, "open");
  r.w().viewer().views().open_reader(open, "9");
  {
    auto states = r.w().read->content_states.lock();
    for (int i = 0; i < 300; ++i) {
      const orvel_api::list::Key k(r.account, "t" + std::to_string(i));
      states->insert_or_assign(
          {k, "m"}, i % 3 == 0 ? ContentState(ContentState::Loading{})
                               : ContentState(ContentState::Failed{Fault(Fault::Offline{})}));
    }
    for (const char* m : {"m1", "m2"}) states->insert_or_assign({open, m}, ContentState::Failed{Fault(Fault::Offline{})});
  }
  auto [id, answer] = r.asker();
  ASSERT_TRUE(r.queue(id, r.key, r.message));
  const std::uint64_t seq = r.w().bodies().fetches().watches.begin()->second.seq;
  r.finish(Done(Done::Bodies{r.key, r.message, seq, 0, Err(Fault(Fault::ServerRefused{}))}));
  auto got = answer.try_take();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Outcome(Err(Fault(Fault::ServerRefused{}))));
  auto states = r.w().read->content_states.lock();
  EXPECT_EQ(states->size(), 103u);
  for (const auto& [at, state] : *states) {
    if (at == read::ContentKey{r.key, r.message})
      EXPECT_EQ(state, ContentState(ContentState::Failed{Fault(Fault::ServerRefused{})}));
    else if (at.conversation == open)
      EXPECT_EQ(state, ContentState(ContentState::Failed{Fault(Fault::Offline{})}));
    else
      EXPECT_EQ(state, ContentState(ContentState::Loading{}));
  }
}

// Every fetch whose result applied, stored or failed, lets warming go on with
// the rows on screen; a stale one leaves warming alone.
TEST(SingleBodyFetch, AFetchThatAppliedGoesOnWarming) {
  struct Case {
    const char* name;
    bool stale;
    Result<Bodies, Fault> outcome;
    bool warmed;
  };
  const std::vector<Case> cases = {
      {"stored", false, Bodies(Bodies::Parts{{{"", "", std::nullopt}}, {}, std::nullopt}), true},
      {"failed", false, Err(Fault(Fault::ServerRefused{})), true},
      {"failed offline", false, Err(Fault(Fault::Offline{})), true},
      {"stale", true, Bodies(Bodies::Parts{{{"", "", std::nullopt}}, {}, std::nullopt}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyRig r;
    ASSERT_TRUE(r.rt);
    r.w().viewer().views().set_rows(r.account, {r.key.id});
    auto [id, answer] = r.asker();
    ASSERT_TRUE(r.queue(id, r.key, r.message));
    const std::uint64_t seq = r.w().bodies().fetches().watches.begin()->second.seq;
    if (c.stale) r.w().accounts().track(r.account);
    auto outcome = c.outcome;
    if (outcome) std::get<Bodies::Parts>(outcome->v).fetched.front() = {r.part, "the body", std::nullopt};
    ASSERT_FALSE(r.w().viewer().views().warmed_any(r.account));
    r.finish(Done(Done::Bodies{r.key, r.message, seq, 0, std::move(outcome)}));
    ASSERT_TRUE(answer.try_take());
    EXPECT_EQ(r.w().viewer().views().warmed_any(r.account), c.warmed);
    if (c.warmed) {
      EXPECT_TRUE(r.w().viewer().views().warmed(r.account).contains(r.key.id));
    }
  }
}

// A source that answers each part from a table, reporting what it is told to.
class TableSource final : public orvel_source::Source {
 public:
  struct Served {
    std::string bytes;
    std::optional<std::string> text;
    std::optional<std::uint64_t> reported;  // the size it claims; default: the bytes written
    bool cut = false;
  };
  std::map<std::string, Served, std::less<>> parts;
  std::vector<std::string> asked;

  orvel_source::Pending<orvel_source::Discovery> discover() override {
    co_return Err(orvel_source::SourceError(orvel_source::SourceError::Unsupported{}));
  }
  orvel_source::Pending<orvel_source::ChangePage> pull(orvel_source::PullRequest) override {
    co_return Err(orvel_source::SourceError(orvel_source::SourceError::Unsupported{}));
  }
  orvel_source::Pending<orvel_source::PartWrite> hydrate(orvel_source::PartRequest request,
                                                         orvel_source::PartSink& sink) override {
    asked.push_back(request.part);
    auto found = parts.find(request.part);
    if (found == parts.end())
      co_return Err(orvel_source::SourceError(orvel_source::SourceError::Gone{}));
    const Served& s = found->second;
    if (s.bytes.size() > request.limit)
      co_return Err(orvel_source::SourceError(orvel_source::SourceError::Limit{}));
    auto wrote = co_await sink.write(std::as_bytes(std::span(s.bytes.data(), s.bytes.size())));
    if (!wrote) co_return Err(wrote.error());
    co_return orvel_source::PartWrite{s.text, s.reported.value_or(s.bytes.size()), s.cut};
  }
  orvel_source::Pending<orvel_source::PartWrite> fetch_part(orvel_source::PartRequest,
                                                            orvel_source::PartSink&) override {
    co_return Err(orvel_source::SourceError(orvel_source::SourceError::Unsupported{}));
  }
  orvel_source::Pending<orvel_source::ApplyReport> apply(orvel_source::BoundOperation) override {
    co_return Err(orvel_source::SourceError(orvel_source::SourceError::Unsupported{}));
  }
};

TEST(SingleBodyFetch, PartsAreReadWithinTheBudget) {
  const std::string html = "<p><img src=\"cid:logo\"><img src='CID:twice'><img src=cid:big></p>";
  struct Case {
    const char* name;
    std::map<std::string, TableSource::Served, std::less<>> served;
    std::vector<std::string> parts;
    std::vector<InlineCandidate> inline_parts;
    std::uint64_t cap;
    std::optional<Fault> fault;
    std::vector<std::string> fetched;  // in order
    std::vector<std::string> cut;
  };
  const std::vector<Case> cases = {
      {"two parts, one cut short",
       {{"p1", {"plain", "plain", std::nullopt, true}}, {"p2", {"more", std::nullopt}}},
       {"p1", "p2"},
       {},
       100,
       std::nullopt,
       {"p1", "p2"},
       {"p1"}},
      {"readable text counts against the budget",
       {{"p1", {"12345", "12345"}}},
       {"p1"},
       {},
       9,
       Fault(Fault::Invalid{}),
       {},
       {}},
      {"exactly the budget", {{"p1", {"12345", "1234"}}}, {"p1"}, {}, 9, std::nullopt, {"p1"}, {}},
      {"a reported size other than the bytes written",
       {{"p1", {"12345", std::nullopt, 6}}},
       {"p1"},
       {},
       100,
       Fault(Fault::Invalid{}),
       {},
       {}},
      {"inline images: only a unique, referenced one that fits",
       {{"1:text/html:x:utf-8", {html, std::nullopt}},
        {"i-logo", {"LOGO", std::nullopt}},
        {"i-twice-a", {"A", std::nullopt}},
        {"i-twice-b", {"B", std::nullopt}},
        {"i-unused", {"U", std::nullopt}},
        {"i-big", {std::string(200, 'x'), std::nullopt}}},
       {"1:text/html:x:utf-8"},
       {{"i-big", "big", 200},
        {"i-logo", "logo", 4},
        {"i-twice-a", "twice", 1},
        {"i-twice-b", "twice", 1},
        {"i-unused", "unused", 1}},
       html.size() + 10,
       std::nullopt,
       {"1:text/html:x:utf-8", "i-logo"},
       {}},
      // The stored size of an inline image is the server's encoded size.
      {"an inline image stored at its encoded size",
       {{"1:text/html:x:utf-8", {html, std::nullopt}}, {"i-logo", {"LOGO", std::nullopt}}},
       {"1:text/html:x:utf-8"},
       {{"i-logo", "logo", 6}},
       1000,
       std::nullopt,
       {"1:text/html:x:utf-8", "i-logo"},
       {}},
      {"an inline image whose read reports other than it wrote",
       {{"1:text/html:x:utf-8", {html, std::nullopt}}, {"i-logo", {"LOGO", std::nullopt, 5}}},
       {"1:text/html:x:utf-8"},
       {{"i-logo", "logo", 4}},
       1000,
       Fault(Fault::Invalid{}),
       {},
       {}},
      {"a part the source no longer has",
       {},
       {"gone"},
       {},
       100,
       Fault::from(orvel_source::SourceError(orvel_source::SourceError::Gone{})),
       {},
       {}},
  };
  auto rt = task::Runtime::build({});
  ASSERT_TRUE(rt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableSource source;
    source.parts = c.served;
    auto got = (*rt)->block_on(read_parts(source, "m", c.parts, c.inline_parts, c.cap));
    if (c.fault) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.fault);
      continue;
    }
    ASSERT_TRUE(got);
    const auto* parts = std::get_if<Bodies::Parts>(&got->v);
    ASSERT_TRUE(parts);
    std::vector<std::string> ids;
    for (const auto& f : parts->fetched) {
      ids.push_back(f.id);
      EXPECT_EQ(f.original, c.served.at(f.id).bytes);
      EXPECT_EQ(f.readable, c.served.at(f.id).text);
    }
    EXPECT_EQ(ids, c.fetched);
    EXPECT_EQ(parts->cut, c.cut);
    EXPECT_FALSE(parts->structure);
  }
  (*rt)->shutdown();
}

}  // namespace bodies_test
}  // namespace orvel_engine::worker
