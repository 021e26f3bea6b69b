#include "orvel_engine/worker/bodies/bodies.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <map>

#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/bodies/body_reader.hpp"
#include "orvel_engine/worker/bodies/body_rig.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_engine::worker {
namespace bodies_test {

using body_rig::BodyRig;
using body_rig::hydrated;
using orvel_api::accounts::NetworkPath;
using orvel_api::answer::Answer;
using orvel_api::reader::ContentState;
using orvel_core::Err;
using orvel_core::Result;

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
    ASSERT_TRUE(r.w().store.schema_steps().init_google());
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

}  // namespace bodies_test
}  // namespace orvel_engine::worker
