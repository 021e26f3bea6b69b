#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_store/facts/mail_facts.hpp"
#include "orvel_store/request.hpp"

namespace orvel_engine::worker {
namespace requests_test {

using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using testing::WorkerRig;

Outcome fault(Fault f) { return Outcome(orvel_core::Err(std::move(f))); }

std::string text(const Outcome& o) {
  return o ? "ok " + orvel_core::json::debug_text(*o) : "err " + orvel_core::json::debug_text(o.error());
}

// The one reply event the worker sent: "<id> <outcome>", "none" or "not a reply".
std::string replied(WorkerRig& rig) {
  auto e = rig.events->try_recv();
  if (!e) return "none";
  auto* r = std::get_if<Event::Reply>(&e->v);
  if (!r) return "not a reply";
  return std::to_string(r->id) + " " + text(r->result);
}

std::string replied(std::uint64_t id, const Outcome& o) { return std::to_string(id) + " " + text(o); }

// The stored answer of (who, key): "null", its text, or "none" without a row.
std::string stored(WorkerRig& rig, std::string_view who, std::string_view key) {
  auto a = rig.worker->store.connection().query_optional<std::optional<std::string>>(
      "SELECT answer FROM request_done WHERE who=?1 AND key=?2", who, key);
  if (!a) return a.error().message();
  if (!*a) return "none";
  return **a ? ***a : "null";
}

// The worker's request table as "id=who/key" entries.
std::vector<std::string> table(Worker& w) {
  auto keys = w.requests.lock();
  std::vector<std::string> out;
  for (const auto& [id, k] : *keys) out.push_back(std::to_string(id) + "=" + k.who + "/" + k.key);
  return out;
}

using Table = std::vector<std::string>;

TEST(RequestSeen, FirstSightRunsAndARepeatGetsTheStoredResult) {
  struct Case {
    std::string name;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"unit answer", Outcome(Answer::NoChange{})},
      {"answer with payload", Outcome(Answer::DraftIds{{"d1", "d2"}})},
      {"fault", fault(Fault::Busy{})},
      {"fault with payload", fault(Fault::RateLimited{30})},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    WorkerRig rig;
    ASSERT_TRUE(rig.worker);
    Worker& w = *rig.worker;
    EXPECT_FALSE(w.request_seen(1, api::RequestKey{"local", "k"}));
    EXPECT_EQ(replied(rig), "none");
    EXPECT_EQ(rig.wakes->load(), 0);
    EXPECT_EQ(table(w), Table{"1=local/k"});
    EXPECT_EQ(stored(rig, "local", "k"), "null");

    w.reply(1, k.outcome);
    EXPECT_EQ(replied(rig), replied(1, k.outcome));
    EXPECT_TRUE(table(w).empty());
    auto encoded = orvel_store::request::encode(k.outcome);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(stored(rig, "local", "k"), *encoded);
    EXPECT_EQ(stored(rig, "local", "k").substr(0, 5), k.outcome ? R"({"Ok")" : R"({"Err)");

    EXPECT_TRUE(w.request_seen(2, api::RequestKey{"local", "k"}));
    EXPECT_EQ(replied(rig), replied(2, k.outcome));
    EXPECT_EQ(rig.wakes->load(), 2);
    EXPECT_TRUE(table(w).empty());
    EXPECT_EQ(stored(rig, "local", "k"), *encoded);
  }
}

TEST(RequestSeen, RefusedKeysAreAnsweredInvalidAtOnce) {
  struct Case {
    std::string who;
    std::string key;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"local", std::string(256, 'k'), true},
      {"local", std::string(257, 'k'), false},
      {"local", "", false},
      {"", "k", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.who + " / " + std::to_string(k.key.size()));
    WorkerRig rig;
    ASSERT_TRUE(rig.worker);
    Worker& w = *rig.worker;
    EXPECT_EQ(w.request_seen(4, api::RequestKey{k.who, k.key}), !k.runs);
    if (k.runs) {
      EXPECT_EQ(replied(rig), "none");
      EXPECT_EQ(table(w), Table{"4=" + k.who + "/" + k.key});
    } else {
      EXPECT_EQ(replied(rig), replied(4, fault(Fault::Invalid{})));
      EXPECT_EQ(rig.wakes->load(), 1);
      EXPECT_TRUE(table(w).empty());
      EXPECT_EQ(stored(rig, k.who, k.key), "none");
    }
  }
}

TEST(RequestSeen, RepeatWhileTheFirstRunsIsStale) {
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  Worker& w = *rig.worker;
  ASSERT_FALSE(w.request_seen(1, api::RequestKey{"local", "k"}));
  EXPECT_TRUE(w.request_seen(2, api::RequestKey{"local", "k"}));
  EXPECT_EQ(replied(rig), replied(2, fault(Fault::Stale{})));
  // The first request keeps its key and still stores its own reply.
  EXPECT_EQ(table(w), Table{"1=local/k"});
  EXPECT_EQ(stored(rig, "local", "k"), "null");
  w.reply(1, Outcome(Answer::Count{3}));
  EXPECT_EQ(replied(rig), replied(1, Outcome(Answer::Count{3})));
  EXPECT_TRUE(w.request_seen(3, api::RequestKey{"local", "k"}));
  EXPECT_EQ(replied(rig), replied(3, Outcome(Answer::Count{3})));
}

TEST(RequestSeen, StoredTextThatNoLongerReadsIsStale) {
  const std::vector<std::string> texts = {
      "", "garbage", "{}", "null", R"({"Ok":"NoChange","Err":"Busy"})", R"({"Other":"NoChange"})",
      R"({"Ok":"NoSuchAnswer"})", R"({"Err":"NoSuchFault"})", R"({"Ok":"NoChange"}x)",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    WorkerRig rig;
    ASSERT_TRUE(rig.worker);
    Worker& w = *rig.worker;
    ASSERT_FALSE(w.request_seen(1, api::RequestKey{"local", "k"}));
    ASSERT_TRUE(w.store.mail_facts().request_end("local", "k", t));
    EXPECT_TRUE(w.request_seen(2, api::RequestKey{"local", "k"}));
    EXPECT_EQ(replied(rig), replied(2, fault(Fault::Stale{})));
    EXPECT_EQ(stored(rig, "local", "k"), t);
  }
}

TEST(RequestSeen, KeyADayOldRunsAgain) {
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  Worker& w = *rig.worker;
  ASSERT_FALSE(w.request_seen(1, api::RequestKey{"local", "k"}));
  w.reply(1, Outcome(Answer::NoChange{}));
  ASSERT_EQ(replied(rig), replied(1, Outcome(Answer::NoChange{})));
  ASSERT_TRUE(rig.sql("UPDATE request_done SET at_ms=at_ms-86400000"));
  EXPECT_FALSE(w.request_seen(2, api::RequestKey{"local", "k"}));
  EXPECT_EQ(replied(rig), "none");
  EXPECT_EQ(table(w), Table{"2=local/k"});
  EXPECT_EQ(stored(rig, "local", "k"), "null");
}

TEST(RequestSeen, KeysArePerClientAndTheLatestKeyOfAnIdWins) {
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  Worker& w = *rig.worker;
  EXPECT_FALSE(w.request_seen(1, api::RequestKey{"local", "k"}));
  EXPECT_FALSE(w.request_seen(2, api::RequestKey{"password", "k"}));
  EXPECT_FALSE(w.request_seen(3, api::RequestKey{"device:a", "k"}));
  EXPECT_FALSE(w.request_seen(3, api::RequestKey{"device:a", "j"}));
  EXPECT_EQ(table(w), (Table{"1=local/k", "2=password/k", "3=device:a/j"}));
  EXPECT_EQ(replied(rig), "none");
  w.reply(2, Outcome(Answer::Count{2}));
  EXPECT_EQ(stored(rig, "password", "k"), R"({"Ok":{"Count":2}})");
  EXPECT_EQ(stored(rig, "local", "k"), "null");
}

TEST(RequestSeen, StoreFailureIsAnsweredWithItsFault) {
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  Worker& w = *rig.worker;
  ASSERT_TRUE(rig.sql("DROP TABLE request_done"));
  EXPECT_TRUE(w.request_seen(1, api::RequestKey{"local", "k"}));
  EXPECT_EQ(replied(rig), replied(1, fault(Fault::Storage{})));
  EXPECT_EQ(rig.wakes->load(), 1);
  EXPECT_TRUE(table(w).empty());
}

TEST(RequestSeen, WithTheHostGoneTheReplayIsDropped) {
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  Worker& w = *rig.worker;
  ASSERT_FALSE(w.request_seen(1, api::RequestKey{"local", "k"}));
  rig.events.reset();
  w.reply(1, Outcome(Answer::NoChange{}));
  // The answer is kept even though nobody got it.
  EXPECT_EQ(stored(rig, "local", "k"), R"({"Ok":"NoChange"})");
  EXPECT_TRUE(w.request_seen(2, api::RequestKey{"local", "k"}));
  EXPECT_TRUE(w.request_seen(3, api::RequestKey{"", "k"}));
  EXPECT_EQ(rig.wakes->load(), 0);
}

TEST(RequestReply, StoringFailsAndTheReplyStillGoesOut) {
  // A path that is not UTF-8 cannot be written as JSON.
  const Outcome unwritable(Answer::Files{{orvel_api::path::Path(std::string("/tmp/caf\xE9.eml"))}});
  struct Case {
    std::string name;
    std::string sql;
    Outcome outcome;
    std::string after;   // the stored answer afterwards
    std::string detail;  // of the log entry
  };
  const std::vector<Case> cases = {
      {"already answered", "UPDATE request_done SET answer='first'", Outcome(Answer::NoChange{}), "first",
       "request already ended or expired"},
      {"expired", "DELETE FROM request_done", Outcome(Answer::NoChange{}), "none",
       "request already ended or expired"},
      {"unwritable answer", "", unwritable, "null", "request answer"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    WorkerRig rig;
    ASSERT_TRUE(rig.worker);
    Worker& w = *rig.worker;
    ASSERT_FALSE(w.request_seen(1, api::RequestKey{"local", "k"}));
    if (!k.sql.empty()) {
      ASSERT_TRUE(rig.sql(k.sql));
    }
    w.reply(1, k.outcome);
    EXPECT_EQ(replied(rig), replied(1, k.outcome));
    EXPECT_EQ(rig.wakes->load(), 1);
    EXPECT_EQ(stored(rig, "local", "k"), k.after);
    EXPECT_TRUE(table(w).empty());
    auto logged = log::recent_log();
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back().label, "storing request reply failed");
    EXPECT_EQ(logged.back().detail, k.detail);
  }
}

TEST(RequestReply, UnkeyedReplyLeavesTheStoreAlone) {
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  Worker& w = *rig.worker;
  ASSERT_FALSE(w.request_seen(1, api::RequestKey{"local", "k"}));
  w.reply(2, Outcome(Answer::NoChange{}));
  EXPECT_EQ(replied(rig), replied(2, Outcome(Answer::NoChange{})));
  EXPECT_EQ(stored(rig, "local", "k"), "null");
  EXPECT_EQ(table(w), Table{"1=local/k"});
}

}  // namespace requests_test
}  // namespace orvel_engine::worker
