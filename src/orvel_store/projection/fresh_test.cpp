#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "orvel_store/projection/projection_testing.hpp"
#include "orvel_store/projection/read_model.hpp"

namespace orvel_store {
namespace fresh_test {

using namespace orvel_store::testing;

// One unread inbox conversation c1, read model enabled.
Store inbox_profile(const TempDir& tmp) {
  Store s = mailbox(tmp);
  add_conversation(s, "c1", kT);
  add_message(s, "m1", "c1", kT, true, false, {"acct:inbox"});
  auto r = s.enable_projection(0);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return s;
}

TEST(ProjectionFresh, RemembersTheFirstFlagOfTheCurrentScope) {
  struct Case {
    std::string name;
    std::optional<std::string> current;
    std::vector<std::string> steps;  // each followed by a publish
    std::vector<std::string> want;   // fresh_old as "id u"
    std::string inbox_u;             // the @inboxes slot's own flag afterwards
  };
  const std::vector<Case> cases = {
      {"opening an unread conversation", "@inboxes", {"UPDATE entries SET unread=0"}, {"c1 1"}, "0"},
      {"marking it unread again forgets it",
       "@inboxes",
       {"UPDATE entries SET unread=0", "UPDATE entries SET unread=1"},
       {},
       "1"},
      {"later rebuilds keep the first flag",
       "@inboxes",
       {"UPDATE entries SET unread=0", "UPDATE conversations SET title='again'"},
       {"c1 1"},
       "0"},
      {"starring changes no unread flag", "@inboxes", {"UPDATE entries SET starred=1"}, {}, "1"},
      {"a mailbox scope", "acct:inbox", {"UPDATE entries SET unread=0"}, {"c1 1"}, "0"},
      {"leaving the current scope drops the row",
       "acct:inbox",
       {"UPDATE entries SET unread=0", "DELETE FROM memberships"},
       {},
       ""},
      {"another scope is current", "@sent", {"UPDATE entries SET unread=0"}, {}, "0"},
      {"no scope is current", std::nullopt, {"UPDATE entries SET unread=0"}, {}, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Store s = inbox_profile(tmp);
    std::optional<std::string_view> current;
    if (c.current) current = *c.current;
    ASSERT_TRUE(s.read_model().reset_fresh(current));
    for (const auto& step : c.steps) {
      exec(s, step);
      refresh(s);
    }
    EXPECT_EQ(rows(s, "SELECT id,u FROM fresh_old ORDER BY a,id"), c.want);
    const auto u = rows(s, "SELECT u FROM scope_slot WHERE scope='@inboxes'");
    EXPECT_EQ(u, c.inbox_u.empty() ? std::vector<std::string>{}
                                   : std::vector<std::string>{c.inbox_u});
  }
}

TEST(ProjectionFresh, ResetEmptiesTheSetAndSetsTheScope) {
  struct Case {
    std::string name;
    std::optional<std::string> scope;
    std::vector<std::string> want_current;
  };
  const std::vector<Case> cases = {
      {"to another scope", "@sent", {"@sent"}},
      {"to the same scope", "@inboxes", {"@inboxes"}},
      {"to no scope", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Store s = inbox_profile(tmp);
    ASSERT_TRUE(s.read_model().reset_fresh("@inboxes"));
    exec(s, "UPDATE entries SET unread=0");
    refresh(s);
    ASSERT_EQ(rows(s, "SELECT id,u FROM fresh_old"), std::vector<std::string>{"c1 1"});
    std::optional<std::string_view> scope;
    if (c.scope) scope = *c.scope;
    ASSERT_TRUE(s.read_model().reset_fresh(scope));
    EXPECT_EQ(rows(s, "SELECT id FROM fresh_old"), std::vector<std::string>{});
    EXPECT_EQ(rows(s, "SELECT scope FROM current_scope"), c.want_current);
    // From now on the flags are remembered from their new state.
    exec(s, "UPDATE entries SET unread=1");
    refresh(s);
    const bool watched = c.scope == std::optional<std::string>("@inboxes");
    EXPECT_EQ(rows(s, "SELECT id,u FROM fresh_old"),
              watched ? std::vector<std::string>{"c1 0"} : std::vector<std::string>{});
  }
}

// A reset that finds the set already as asked writes nothing: the log gets
// no page.
TEST(ProjectionFresh, ResetAlreadyAsAskedWritesNothing) {
  struct Case {
    std::string name;
    std::string setup;
    std::optional<std::string> scope;
    bool writes;
    std::vector<std::string> want_current;
  };
  const std::vector<Case> cases = {
      {"the same scope", "INSERT INTO current_scope VALUES('@inboxes')", "@inboxes", false, {"@inboxes"}},
      {"no scope and nothing kept", "", std::nullopt, false, {}},
      {"no scope while one is current", "INSERT INTO current_scope VALUES('@inboxes')", std::nullopt, true, {}},
      {"another scope", "INSERT INTO current_scope VALUES('@live')", "@inboxes", true, {"@inboxes"}},
      {"the scope twice", "INSERT INTO current_scope VALUES('@inboxes'),('@inboxes')", "@inboxes", true,
       {"@inboxes"}},
      {"a remembered flag",
       "INSERT INTO current_scope VALUES('@inboxes');INSERT INTO fresh_old VALUES('acct','c1',1)", "@inboxes", true,
       {"@inboxes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Store s = inbox_profile(tmp);
    if (!c.setup.empty()) exec(s, c.setup);
    ASSERT_EQ(rows(s, "PRAGMA wal_checkpoint(TRUNCATE)"), std::vector<std::string>{"0 0 0"});
    std::optional<std::string_view> scope;
    if (c.scope) scope = *c.scope;
    ASSERT_TRUE(s.read_model().reset_fresh(scope));
    const auto log = rows(s, "PRAGMA wal_checkpoint(PASSIVE)");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log.front() != "0 0 0", c.writes) << log.front();
    EXPECT_EQ(rows(s, "SELECT scope FROM current_scope"), c.want_current);
    EXPECT_EQ(rows(s, "SELECT id FROM fresh_old"), std::vector<std::string>{});
  }
}

TEST(ProjectionFresh, NeedsReset) {
  struct Case {
    std::string name;
    std::string setup;
    bool want;
  };
  const std::vector<Case> cases = {
      {"no current scope", "", true},
      {"two current scopes", "INSERT INTO current_scope VALUES('@inboxes'),('@inboxes')", true},
      {"another scope", "INSERT INTO current_scope VALUES('@live')", true},
      {"a remembered flag",
       "INSERT INTO current_scope VALUES('@inboxes');INSERT INTO fresh_old VALUES('acct','c1',1)",
       true},
      {"the current scope with nothing remembered", "INSERT INTO current_scope VALUES('@inboxes')",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Store s = inbox_profile(tmp);
    if (!c.setup.empty()) exec(s, c.setup);
    auto got = s.read_model().fresh_needs_reset("@inboxes");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ProjectionWindow, AdvanceLogsInboxSlotsThatLeft) {
  constexpr std::int64_t W = projection::kInboxWindowMs;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::vector<std::string> inbox_rows = {"@inboxes c1 window null null",
                                               "acct:inbox c1 window null null"};
  struct Case {
    std::string name;
    std::int64_t last_ms;
    std::string box;
    std::int64_t prev, now;
    bool want;
    std::vector<std::string> want_rows;
  };
  const std::vector<Case> cases = {
      {"equal times test an empty interval", kT - W, "acct:inbox", kT, kT, false, {}},
      {"crossing within the minute", kT - W - 30000, "acct:inbox", kT - 60000, kT, true, inbox_rows},
      {"a clock moved back tests the same interval", kT - W - 30000, "acct:inbox", kT, kT - 60000,
       true, inbox_rows},
      {"at the later window start it is still inside", kT - W, "acct:inbox", kT - 60000, kT, false,
       {}},
      {"at the earlier window start it has left", kT - W - 60000, "acct:inbox", kT - 60000, kT,
       true, inbox_rows},
      {"already outside before the minute", kT - W - 60001, "acct:inbox", kT - 60000, kT, false, {}},
      {"not in an inbox", kT - W - 30000, "acct:archive", kT - 60000, kT, false, {}},
      {"times near the smallest value", kT - W - 30000, "acct:inbox", kMin + 5, kMin + 9, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Store s = mailbox(tmp);
    add_conversation(s, "c1", c.last_ms);
    add_message(s, "m1", "c1", c.last_ms, true, true, {c.box});
    enable(s);
    const std::uint64_t before = rev(s);
    auto moved = s.read_model().advance_inbox_window(c.prev, c.now);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(*moved, c.want);
    EXPECT_EQ(rev(s), before + (c.want ? 1 : 0));
    EXPECT_EQ(rows(s, "SELECT scope,id,kind,date,old_date FROM slot_change WHERE kind='window' AND "
                      "rev=(SELECT value FROM projection_rev) ORDER BY scope"),
              c.want_rows);
    EXPECT_NE(sqlite3_get_autocommit(s.connection().get()), 0);
  }
}

TEST(ProjectionWindow, WithoutAChangeLogOnlyTheRevisionRises) {
  TempDir tmp;
  Store s = mailbox(tmp);
  enable(s);  // nothing to publish, so no change log is made
  ASSERT_FALSE(*s.connection().has_object("slot_change"));
  add_conversation(s, "c1", kT - projection::kInboxWindowMs - 1);
  exec(s, "INSERT INTO scope_slot VALUES('@inboxes','acct','c1','People',0,0,1,0," +
              std::to_string(kT) + ")");
  auto moved = s.read_model().advance_inbox_window(kT - 60000, kT);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_TRUE(*moved);
  EXPECT_EQ(rev(s), 2u);
  EXPECT_FALSE(*s.connection().has_object("slot_change"));
}

}  // namespace fresh_test
}  // namespace orvel_store
