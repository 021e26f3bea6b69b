#include "orvel_store/facts/mail_facts.hpp"
#include "orvel_store/facts/request_store.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace request_store_test {

using namespace orvel_store::testing;

constexpr std::int64_t kNow = 1'700'000'000'000;

// A writable store on a new profile.
struct Profile {
  TempDir tmp;
  std::optional<Store> s;
  Profile() {
    auto made = Store::create(tmp.path() / "p", std::nullopt, false);
    EXPECT_TRUE(made) << (made ? std::string() : made.error().message());
    if (made) s.emplace(std::move(*made));
  }
  Connection& c() { return s->connection(); }
  std::int64_t rows() {
    auto n = c().query_one<std::int64_t>("SELECT count(*) FROM request_done");
    return n ? *n : -1;
  }
  std::string begin(std::string_view who, std::string_view key, std::int64_t now = kNow) {
    auto r = s->mail_facts().request_begin(who, key, now);
    return r ? orvel_core::json::debug_text(*r) : "error: " + r.error().message();
  }
  std::string end(std::string_view who, std::string_view key, std::string_view answer) {
    auto r = s->mail_facts().request_end(who, key, answer);
    return r ? "ok" : r.error().message();
  }
  // The stored answer of (who, key): "null", the text, or "none" without a row.
  std::string answer(std::string_view who, std::string_view key) {
    auto a = c().query_optional<std::optional<std::string>>(
        "SELECT answer FROM request_done WHERE who=?1 AND key=?2", who, key);
    if (!a) return a.error().message();
    if (!*a) return "none";
    return **a ? ***a : "null";
  }
};

std::string debug(const RequestBegin& b) { return orvel_core::json::debug_text(b); }

const std::string kNew = debug(RequestBegin::New{});
const std::string kRunning = debug(RequestBegin::Running{});

TEST(RequestBegin, RefusesBadWhoAndKeysWithoutTouchingTheTable) {
  struct Case {
    std::string who;
    std::string key;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"local", std::string(256, 'k'), true},
      {"local", "k", true},
      {"local", std::string(257, 'k'), false},
      {"local", "", false},
      {"", "k", false},
      {"", "", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.who + " / " + std::to_string(k.key.size()));
    Profile p;
    ASSERT_TRUE(p.s);
    // An expired row, which a begin that gets as far as its transaction purges.
    ASSERT_TRUE(p.c().execute("INSERT INTO request_done VALUES('old','k',?1,NULL)", kNow - kRequestLifeMs));
    auto r = p.s->mail_facts().request_begin(k.who, k.key, kNow);
    if (k.accepted) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(debug(*r), kNew);
      EXPECT_EQ(p.answer(k.who, k.key), "null");
      EXPECT_EQ(p.answer("old", "k"), "none");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Error(Error::Invalid{"request key"}));
      EXPECT_EQ(orvel_core::json::debug_text(to_fault(r.error())),
                orvel_core::json::debug_text(orvel_api::fault::Fault(orvel_api::fault::Fault::Invalid{})));
      EXPECT_EQ(p.rows(), 1);
      EXPECT_EQ(p.answer("old", "k"), "null");
    }
  }
}

TEST(RequestBegin, KeyGoesFromNewToRunningToAnswered) {
  Profile p;
  ASSERT_TRUE(p.s);
  EXPECT_EQ(p.begin("local", "k"), kNew);
  auto at = p.c().query_one<std::int64_t>("SELECT at_ms FROM request_done");
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, kNow);
  EXPECT_EQ(p.begin("local", "k", kNow + 5), kRunning);
  const std::string text = R"({"Ok":"NoChange"})";
  EXPECT_EQ(p.end("local", "k", text), "ok");
  EXPECT_EQ(p.begin("local", "k", kNow + 10), debug(RequestBegin::Answered{text}));
  // A repeat never moves the key's first sight.
  at = p.c().query_one<std::int64_t>("SELECT at_ms FROM request_done");
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, kNow);
  EXPECT_EQ(p.rows(), 1);
}

TEST(RequestBegin, KeysArePerClientAndComparedByteForByte) {
  Profile p;
  ASSERT_TRUE(p.s);
  ASSERT_EQ(p.begin("local", "k"), kNew);
  ASSERT_EQ(p.end("local", "k", "first"), "ok");
  struct Case {
    std::string who;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"password", "k"}, {"device:1", "k"}, {"local", "K"}, {"local", "k "}, {"Local", "k"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.who + "/" + k.key);
    EXPECT_EQ(p.begin(k.who, k.key), kNew);
  }
  EXPECT_EQ(p.begin("local", "k"), debug(RequestBegin::Answered{"first"}));
  ASSERT_EQ(p.end("password", "k", "second"), "ok");
  EXPECT_EQ(p.answer("local", "k"), "first");
  EXPECT_EQ(p.answer("password", "k"), "second");
}

TEST(RequestBegin, RowsExpireOneDayAfterTheirFirstSight) {
  struct Case {
    std::string name;
    std::int64_t age_ms;
    std::optional<std::string> stored;
    std::string expected;  // debug text of the outcome
  };
  const std::vector<Case> cases = {
      {"running, exactly a day", kRequestLifeMs, std::nullopt, kNew},
      {"answered, exactly a day", kRequestLifeMs, "a", kNew},
      {"answered, older", kRequestLifeMs * 3, "a", kNew},
      {"running, a millisecond younger", kRequestLifeMs - 1, std::nullopt, kRunning},
      {"answered, a millisecond younger", kRequestLifeMs - 1, "a", debug(RequestBegin::Answered{"a"})},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Profile p;
    ASSERT_TRUE(p.s);
    ASSERT_TRUE(p.c().execute("INSERT INTO request_done VALUES('local','k',?1,?2)", kNow - k.age_ms, k.stored));
    EXPECT_EQ(p.begin("local", "k"), k.expected);
    EXPECT_EQ(p.rows(), 1);
    if (k.expected == kNew) {
      // The key starts over: seen now, no answer.
      EXPECT_EQ(p.answer("local", "k"), "null");
      auto at = p.c().query_one<std::int64_t>("SELECT at_ms FROM request_done");
      ASSERT_TRUE(at);
      EXPECT_EQ(*at, kNow);
    }
  }
}

TEST(RequestBegin, EveryBeginPurgesWhateverItsOutcome) {
  struct Case {
    std::string name;
    std::optional<std::string> own;  // the begun key's row: none, NULL or a text
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"new", std::nullopt, kNew},
      {"running", std::string("null"), kRunning},
      {"answered", std::string("x"), debug(RequestBegin::Answered{"x"})},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Profile p;
    ASSERT_TRUE(p.s);
    ASSERT_TRUE(p.c().execute("INSERT INTO request_done VALUES('peer:a','old',?1,'y')", kNow - kRequestLifeMs - 7));
    ASSERT_TRUE(p.c().execute("INSERT INTO request_done VALUES('local','old',?1,NULL)", kNow - kRequestLifeMs));
    ASSERT_TRUE(p.c().execute("INSERT INTO request_done VALUES('local','young',?1,NULL)", kNow - 1));
    if (k.own) {
      std::optional<std::string> stored = *k.own == "null" ? std::nullopt : k.own;
      ASSERT_TRUE(p.c().execute("INSERT INTO request_done VALUES('local','k',?1,?2)", kNow - 1000, stored));
    }
    EXPECT_EQ(p.begin("local", "k"), k.expected);
    EXPECT_EQ(p.answer("peer:a", "old"), "none");
    EXPECT_EQ(p.answer("local", "old"), "none");
    EXPECT_EQ(p.answer("local", "young"), "null");
    EXPECT_EQ(p.rows(), 2);
  }
}

TEST(RequestBegin, PurgeBoundSaturatesAtTheSmallestInstant) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t now;
    std::int64_t cutoff;
  };
  const std::vector<Case> cases = {
      {kNow, kNow - kRequestLifeMs},
      {0, -kRequestLifeMs},
      {kMin + kRequestLifeMs, kMin},
      {kMin + kRequestLifeMs - 1, kMin},
      {kMin, kMin},
      {kMax, kMax - kRequestLifeMs},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.now);
    EXPECT_EQ(request_cutoff(k.now), k.cutoff);
  }
  // At the smallest instant a row seen then is at the bound and goes.
  Profile p;
  ASSERT_TRUE(p.s);
  EXPECT_EQ(p.begin("local", "k", kMin), kNew);
  EXPECT_EQ(p.begin("local", "k", kMin), kNew);
  EXPECT_EQ(p.begin("local", "j", kMin + 1), kNew);
  EXPECT_EQ(p.answer("local", "k"), "none");
}

TEST(RequestBegin, AnAnswerThatIsNotTextFailsAndRollsThePurgeBack) {
  // The column's text affinity turns numbers into text; a BLOB stays a BLOB.
  Profile p;
  ASSERT_TRUE(p.s);
  ASSERT_TRUE(p.c().execute("INSERT INTO request_done VALUES('local','k',?1,x'00ff')", kNow - 1));
  ASSERT_TRUE(p.c().execute("INSERT INTO request_done VALUES('local','old',?1,NULL)", kNow - kRequestLifeMs));
  auto r = p.s->mail_facts().request_begin("local", "k", kNow);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<Error::Sql>(r.error().v)) << r.error().message();
  EXPECT_EQ(p.rows(), 2);
  EXPECT_EQ(p.answer("local", "old"), "null");
  // The store is usable afterwards: no transaction was left open.
  EXPECT_EQ(p.begin("local", "other"), kNew);
}

TEST(RequestEnd, StoresOnceAndOnlyInARunningRow) {
  struct Case {
    std::string name;
    std::optional<std::string> row;  // the row before: none, "null" or its text
    std::string who;
    std::string key;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"running", std::string("null"), "local", "k", true},
      {"never begun", std::nullopt, "local", "k", false},
      {"already answered", std::string("first"), "local", "k", false},
      {"another client's row", std::string("null"), "password", "k", false},
      {"another key", std::string("null"), "local", "K", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Profile p;
    ASSERT_TRUE(p.s);
    if (k.row) {
      std::optional<std::string> stored = *k.row == "null" ? std::nullopt : k.row;
      ASSERT_TRUE(p.c().execute("INSERT INTO request_done VALUES('local','k',?1,?2)", kNow, stored));
    }
    EXPECT_EQ(p.end(k.who, k.key, "second"), k.stored ? "ok" : "request already ended or expired");
    const std::string before = !k.row ? "none" : *k.row;
    EXPECT_EQ(p.answer("local", "k"), k.stored ? "second" : before);
    EXPECT_EQ(p.rows(), k.row ? 1 : 0);
  }
}

TEST(RequestEnd, PurgedRowCannotBeEnded) {
  Profile p;
  ASSERT_TRUE(p.s);
  ASSERT_EQ(p.begin("local", "k"), kNew);
  // Any later begin a day on purges the running row.
  ASSERT_EQ(p.begin("local", "j", kNow + kRequestLifeMs), kNew);
  EXPECT_EQ(p.end("local", "k", "late"), "request already ended or expired");
  EXPECT_EQ(p.answer("local", "k"), "none");
  EXPECT_EQ(p.end("local", "j", "on time"), "ok");
  EXPECT_EQ(p.end("local", "j", "again"), "request already ended or expired");
  EXPECT_EQ(p.answer("local", "j"), "on time");
}

}  // namespace request_store_test
}  // namespace orvel_store
