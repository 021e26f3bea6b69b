#include "orvel_store/queries/queries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_core/time.hpp"
#include "orvel_source/writes.hpp"
#include "orvel_store/cli_queries.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace cli_queries_test {

using testing::StartedProfile;
using orvel_source::Outcome;
using orvel_source::TargetResult;

// Account g files by labels, f by folders (with one archive folder), o by
// something else; x is a real account beside the synthetic ones.
constexpr std::string_view kMailText = R"sql(
INSERT INTO accounts VALUES('g','G','synthetic','G',NULL,0,'labels',1);
INSERT INTO accounts VALUES('f','F','synthetic','F',NULL,0,'folders',1);
INSERT INTO accounts VALUES('o','O','synthetic','O',NULL,0,'other',1);
INSERT INTO collections VALUES('g','g:inbox','Inbox','inbox'),('g','g:all','All','all'),
  ('g','g:trash','Trash','trash'),('f','f:inbox','Inbox','inbox'),('f','f:arch','Archive','archive'),
  ('o','o:inbox','Inbox','inbox');
INSERT INTO conversations VALUES('g','c1','one',T+3000,'p',0),('g','c2','two',T+2000,'p',0),
  ('g','c3','three',T+2000,'p',0),('g','c4','gone',T+1000,'p',0),
  ('f','d1','folder',T+5000,'p',0),('o','e1','other',T+500,'p',0);
INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) VALUES
  ('g','m1','c1','A',T+3000,'',0,0),('g','m1b','c1','A',T+2900,'',0,0),('g','m2','c2','A',T+2000,'',0,0),
  ('g','m3','c3','A',T+2000,'',0,0),('g','m4','c4','A',T+1000,'',0,0),('f','n1','d1','B',T+5000,'',0,0),
  ('o','p1','e1','C',T+500,'',0,0);
INSERT INTO memberships VALUES('g','m1','g:inbox'),('g','m1','g:all'),('g','m1b','g:inbox'),
  ('g','m2','g:inbox'),('g','m3','g:all'),('g','m4','g:trash'),('f','n1','f:inbox'),
  ('o','p1','o:inbox');
)sql";

// A day ago: inside the inbox window of the listings.
const std::int64_t kBase = orvel_core::time::LocalClock::now().now_ms - 86'400'000;

// kMailText with every "T+N" made an instant N ms after kBase.
std::string timed(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "T+") == 0) {
      std::size_t j = i + 2;
      std::int64_t n = 0;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') n = n * 10 + (text[j++] - '0');
      out += std::to_string(kBase + n);
      i = j;
    } else {
      out += text[i++];
    }
  }
  return out;
}

const std::string kMail = timed(kMailText);

std::string error_text(const Error& e) { return e.message(); }

std::vector<std::string> ids(const std::vector<query::Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

TEST(CliQueries, StatsCountVisibleAccounts) {
  struct Case {
    std::string name;
    std::string extra;
    std::pair<std::uint64_t, std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"only synthetic accounts count them all", "", {3, 6}},
      {"a real account hides the synthetic ones",
       "INSERT INTO accounts VALUES('x','X','imap','X',NULL,0,'folders',1);"
       "INSERT INTO conversations VALUES('x','k','k',1,'p',0);",
       {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartedProfile p(kMail + c.extra);
    auto s = p.s.queries().stats();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(*s, c.want);
  }
}

TEST(CliQueries, ListReadsMailboxesNewestFirstWithCursor) {
  StartedProfile p(kMail);
  struct Case {
    std::string name;
    std::string scope;
    std::optional<query::Row> after;
    std::size_t limit;
    std::vector<std::string> want;
  };
  const query::Row c2{"g", "c2", kBase + 2000, "two"};
  const std::vector<Case> cases = {
      {"inbox, equal times by id", "g:inbox", std::nullopt, 100, {"c1", "c2"}},
      {"all mail of a label account leaves out trash", "g:all", std::nullopt, 100,
       {"c1", "c2", "c3"}},
      {"after a row with the same time", "g:all", c2, 100, {"c3"}},
      {"limit", "g:all", std::nullopt, 1, {"c1"}},
      {"a limit above 100 is 100", "g:all", std::nullopt, 500, {"c1", "c2", "c3"}},
      {"unknown scope", "nowhere", std::nullopt, 100, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = p.s.queries().list(c.scope, c.after, c.limit);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(ids(*rows), c.want);
  }
  auto rows = p.s.queries().list("g:inbox", std::nullopt, 1);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0], (query::Row{"g", "c1", kBase + 3000, "one"}));
}

TEST(CliQueries, ListReadsTheReadModelWhenRealAccountsExist) {
  StartedProfile p(kMail + timed(
      "INSERT INTO accounts VALUES('x','X','imap','X',NULL,0,'folders',1);"
      "INSERT INTO collections VALUES('x','x:inbox','Inbox','inbox');"
      "INSERT INTO conversations VALUES('x','k1','real',T+4000,'p',0),('x','k2','old',1000,'p',0);"
      "INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) VALUES"
      "  ('x','r1','k1','R',T+4000,'',0,0),('x','r2','k2','R',1000,'',0,0);"
      "INSERT INTO memberships VALUES('x','r1','x:inbox'),('x','r2','x:inbox');"));
  auto enabled = p.s.enable_projection(0);
  ASSERT_TRUE(enabled) << enabled.error().message();
  // Only the real account, and only inside the inbox window.
  auto rows = p.s.queries().list("@inboxes", std::nullopt, 100);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(ids(*rows), (std::vector<std::string>{"k1"}));
}

// `count` rows made by `make(i)` for i = 0..count-1, joined as one VALUES list.
template <class F>
std::string values(int count, F make) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + make(i);
  return out;
}

std::string padded(int i) {
  std::string n = std::to_string(i);
  return std::string(3 - std::min<std::size_t>(3, n.size()), '0') + n;
}

TEST(CliQueries, ReaderListsMessagesWithTheirParts) {
  // c1 holds m1b (earlier) and m1; m1 carries three parts, inserted out of order.
  StartedProfile p(kMail +
                   "INSERT INTO parts VALUES('g','m1','2','text/html',NULL,5,0,NULL,'hi'),"
                   "('g','m1','1','image/png','a.png',3,1,x'010203',NULL),"
                   "('g','m1','3','text/plain',NULL,0,0,NULL,NULL);");
  const query::BodyView png{"1", "image/png", "a.png", 3, std::vector<std::uint8_t>{1, 2, 3},
                            std::nullopt};
  const query::BodyView html{"2", "text/html", std::nullopt, 5, std::nullopt, "hi"};
  const query::BodyView plain{"3", "text/plain", std::nullopt, 0, std::nullopt, std::nullopt};
  const query::ReaderEntry m1b{"m1b", kBase + 2900, "A", "", {}};
  const query::ReaderEntry m1{"m1", kBase + 3000, "A", "", {png, html, plain}};
  struct Case {
    std::string name;
    std::string account, conversation;
    std::optional<std::pair<std::int64_t, std::string>> after;
    std::size_t limit;
    std::vector<query::ReaderEntry> want;
  };
  const std::vector<Case> cases = {
      {"date order with parts by id", "g", "c1", std::nullopt, 32, {m1b, m1}},
      {"strictly after a message", "g", "c1", std::pair{kBase + 2900, std::string("m1b")}, 32,
       {m1}},
      {"after the last message", "g", "c1", std::pair{kBase + 3000, std::string("m1")}, 32, {}},
      {"limit", "g", "c1", std::nullopt, 1, {m1b}},
      {"another account's conversation", "f", "c1", std::nullopt, 32, {}},
      {"unknown conversation", "g", "nothing", std::nullopt, 32, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = p.s.queries().reader(c.account, c.conversation, c.after, c.limit);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CliQueries, ReaderCapsMessagesAndParts) {
  StartedProfile p(kMail);
  p.run("INSERT INTO conversations VALUES('g','big','big',1,'p',0);"
        "INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) VALUES " +
        values(40, [](int i) {
          return "('g','b" + padded(i) + "','big','A'," + std::to_string(i) + ",'',0,0)";
        }) +
        ";INSERT INTO parts VALUES " + values(600, [](int i) {
          return "('g','b000','" + padded(i) + "','text/plain',NULL,1,0,NULL,NULL)";
        }) + ";");
  auto got = p.s.queries().reader("g", "big", std::nullopt, 100);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 32u);
  EXPECT_EQ(got->back().id, "b031");
  ASSERT_EQ((*got)[0].parts.size(), 512u);
  EXPECT_EQ((*got)[0].parts.front().id, "000");
  EXPECT_EQ((*got)[0].parts.back().id, "511");
}

TEST(CliQueries, ReaderRefusesANegativePartSize) {
  StartedProfile p(kMail + "INSERT INTO parts VALUES('g','m1','1','text/plain',NULL,-1,0,NULL,NULL);");
  EXPECT_FALSE(p.s.queries().reader("g", "c1", std::nullopt, 32));
}

TEST(CliQueries, SearchRefusesTooLongAndEmptyQueries) {
  StartedProfile p(kMail);
  struct Case {
    std::string name;
    std::string query;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"1025 bytes", std::string(1025, 'a'), "search query too long"},
      {"three blanks", "   ", "empty search query"},
      {"nothing", "", "empty search query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = p.s.searcher().search(c.query, 100);
    ASSERT_FALSE(got);
    EXPECT_NE(error_text(got.error()).find(c.want), std::string::npos) << error_text(got.error());
  }
}

TEST(CliQueries, ArchiveRefusals) {
  StartedProfile p(kMail + "INSERT INTO conversations VALUES('f','c1','dup',1,'p',0);");
  p.run("INSERT INTO accounts VALUES('u','U','synthetic','U',NULL,0,'labels',0);"
        "INSERT INTO conversations VALUES('u','u1','u',1,'p',0);"
        "DELETE FROM collections WHERE id='f:arch';");
  struct Case {
    std::string conversation;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nope", "missing, ambiguous or unarchivable conversation"},
      {"c1", "missing, ambiguous or unarchivable conversation"},  // in two accounts
      {"u1", "missing, ambiguous or unarchivable conversation"},
      {"c3", "conversation has no eligible Inbox members"},
      {"d1", "no unique archive mapping"},
      {"e1", "unsupported archive policy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conversation);
    auto r = p.s.queries().archive(c.conversation);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), c.error);
  }
  EXPECT_EQ(p.count("SELECT count(*) FROM ops"), 0);
  EXPECT_EQ(p.count("SELECT count(*) FROM patches"), 0);
}

TEST(CliQueries, ArchiveSettleAndUndoOnALabelAccount) {
  StartedProfile p(kMail);
  auto op = p.s.queries().archive("c1");
  ASSERT_TRUE(op) << op.error().message();
  EXPECT_EQ(*p.s.queries().op_state(*op), "queued");
  // The queued archive masks the inbox at once.
  EXPECT_EQ(ids(*p.s.queries().list("g:inbox", std::nullopt, 100)), (std::vector<std::string>{"c2"}));
  auto again = p.s.queries().archive("c1");
  ASSERT_FALSE(again);
  EXPECT_EQ(error_text(again.error()), "conversation has no eligible Inbox members");

  auto next = p.s.queries().next_op("g");
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->first, *op);
  const auto& bound = (*next)->second;
  EXPECT_EQ(bound.id, std::to_string(*op));
  EXPECT_TRUE(std::holds_alternative<orvel_source::Action::Archive>(bound.action.v));
  ASSERT_EQ(bound.targets.size(), 2u);
  EXPECT_EQ(bound.targets[0].id, "m1");
  EXPECT_EQ(bound.targets[1].id, "m1b");
  EXPECT_EQ(bound.changes, (std::vector<orvel_source::MembershipChange>{
                               {"m1", "g:inbox", true, false}, {"m1b", "g:inbox", true, false}}));

  struct Bad {
    std::string name;
    std::string account;
    std::vector<TargetResult> results;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {"another account", "f", {{"m1", {}, Outcome::Applied}, {"m1b", {}, Outcome::Applied}},
       "not a queued operation for this account"},
      {"a conflict", "g", {{"m1", {}, Outcome::Conflict}, {"m1b", {}, Outcome::Applied}},
       "unsettled target"},
      {"a replacement id", "g", {{"m1", "z", Outcome::Applied}, {"m1b", {}, Outcome::Applied}},
       "unsettled target"},
      {"one missing", "g", {{"m1", {}, Outcome::Applied}}, "incomplete receipt"},
      {"one twice", "g", {{"m1", {}, Outcome::Applied}, {"m1", {}, Outcome::Satisfied}},
       "incomplete receipt"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto r = p.s.queries().settle(b.account, *op, b.results);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), b.error);
    EXPECT_EQ(*p.s.queries().op_state(*op), "queued");
  }
  ASSERT_TRUE(p.s.queries().settle("g", *op, {{"m1b", {}, Outcome::Satisfied}, {"m1", {}, Outcome::Applied}}));
  EXPECT_EQ(*p.s.queries().op_state(*op), "applied");
  EXPECT_EQ(p.count("SELECT count(*) FROM memberships WHERE box='g:inbox'"), 1);
  EXPECT_FALSE(*p.s.queries().next_op("g"));

  // Undo of the applied archive queues a restore; undoing that cancels it.
  auto inverse = p.s.queries().undo(*op);
  ASSERT_TRUE(inverse && *inverse) << (inverse ? "" : inverse.error().message());
  EXPECT_EQ(p.text("SELECT verb||' '||state||' '||inverse_of FROM ops WHERE id=" +
                   std::to_string(**inverse)),
            "restore queued " + std::to_string(*op));
  EXPECT_EQ(ids(*p.s.queries().list("g:inbox", std::nullopt, 100)), (std::vector<std::string>{"c1", "c2"}));
  auto undone = p.s.queries().undo(*op);
  ASSERT_FALSE(undone);
  EXPECT_EQ(error_text(undone.error()), "newer placement prevents undo");
  auto canceled = p.s.queries().undo(**inverse);
  ASSERT_TRUE(canceled);
  EXPECT_FALSE(*canceled);
  EXPECT_EQ(*p.s.queries().op_state(**inverse), "canceled");
  EXPECT_EQ(ids(*p.s.queries().list("g:inbox", std::nullopt, 100)), (std::vector<std::string>{"c2"}));
  auto final_undo = p.s.queries().undo(**inverse);
  ASSERT_FALSE(final_undo);
  EXPECT_EQ(error_text(final_undo.error()), "operation is not undoable");
  for (auto r : {p.s.queries().op_state(999).error(), p.s.queries().undo(999).error()})
    EXPECT_EQ(error_text(r), "unknown operation");
}

TEST(CliQueries, FolderArchiveMovesIntoTheArchiveFolder) {
  StartedProfile p(kMail);
  auto op = p.s.queries().archive("d1");
  ASSERT_TRUE(op) << op.error().message();
  auto next = p.s.queries().next_op("f");
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->second.changes,
            (std::vector<orvel_source::MembershipChange>{{"n1", "f:arch", false, true},
                                                         {"n1", "f:inbox", true, false}}));
  EXPECT_EQ(ids(*p.s.queries().list("f:arch", std::nullopt, 100)), (std::vector<std::string>{"d1"}));
  // Canceling uncovers the stored memberships unchanged.
  ASSERT_TRUE(p.s.queries().undo(*op));
  EXPECT_EQ(ids(*p.s.queries().list("f:arch", std::nullopt, 100)), (std::vector<std::string>{}));
  EXPECT_EQ(ids(*p.s.queries().list("f:inbox", std::nullopt, 100)), (std::vector<std::string>{"d1"}));
}

// A message already in the archive folder is only taken out of the inbox.
TEST(CliQueries, FolderArchiveOfAMessageAlreadyArchived) {
  StartedProfile p(kMail + "INSERT INTO memberships VALUES('f','n1','f:arch');");
  auto op = p.s.queries().archive("d1");
  ASSERT_TRUE(op) << op.error().message();
  auto next = p.s.queries().next_op("f");
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->second.changes,
            (std::vector<orvel_source::MembershipChange>{{"n1", "f:inbox", true, false}}));
  ASSERT_TRUE(p.s.queries().settle("f", *op, {{"n1", {}, Outcome::Applied}}));
  EXPECT_EQ(p.count("SELECT count(*) FROM memberships WHERE a='f' AND entry='n1' AND box='f:arch'"), 1);
  EXPECT_EQ(p.count("SELECT count(*) FROM memberships WHERE a='f' AND entry='n1' AND box='f:inbox'"), 0);
  // Its undo puts it back in the inbox and leaves the archive folder alone.
  auto inverse = p.s.queries().undo(*op);
  ASSERT_TRUE(inverse && *inverse) << (inverse ? "" : inverse.error().message());
  auto restore = p.s.queries().next_op("f");
  ASSERT_TRUE(restore && *restore);
  EXPECT_EQ((*restore)->second.changes,
            (std::vector<orvel_source::MembershipChange>{{"n1", "f:inbox", false, true}}));
}

// A later operation on other messages does not hold an undo back; one on
// the same messages does, queued or applied.
TEST(CliQueries, UndoAfterALaterOperation) {
  struct Case {
    const char* name;
    bool same_messages;
    bool later_applied;
    std::string error;  // empty: the undo queues a restore
  };
  const std::vector<Case> cases = {
      {"a later archive of another conversation, queued", false, false, ""},
      {"a later archive of another conversation, applied", false, true, ""},
      {"its restore, queued", true, false, "newer placement prevents undo"},
      {"its restore, applied", true, true, "newer placement prevents undo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartedProfile p(kMail);
    auto op = p.s.queries().archive("c1");
    ASSERT_TRUE(op) << op.error().message();
    ASSERT_TRUE(p.s.queries().settle("g", *op, {{"m1", {}, Outcome::Applied}, {"m1b", {}, Outcome::Applied}}));
    std::int64_t later = 0;
    std::vector<TargetResult> results;
    if (c.same_messages) {
      auto inverse = p.s.queries().undo(*op);
      ASSERT_TRUE(inverse && *inverse) << (inverse ? "" : inverse.error().message());
      later = **inverse;
      results = {{"m1", {}, Outcome::Applied}, {"m1b", {}, Outcome::Applied}};
    } else {
      auto other = p.s.queries().archive("c2");
      ASSERT_TRUE(other) << other.error().message();
      later = *other;
      results = {{"m2", {}, Outcome::Applied}};
    }
    if (c.later_applied) {
      auto settled = p.s.queries().settle("g", later, results);
      ASSERT_TRUE(settled) << settled.error().message();
    }
    auto undone = p.s.queries().undo(*op);
    if (c.error.empty()) {
      ASSERT_TRUE(undone && *undone) << (undone ? "" : undone.error().message());
      EXPECT_EQ(*p.s.queries().op_state(**undone), "queued");
    } else {
      ASSERT_FALSE(undone);
      EXPECT_EQ(error_text(undone.error()), c.error);
    }
    EXPECT_EQ(*p.s.queries().op_state(*op), "applied");
  }
}

TEST(CliQueries, SyncTimeOnlyRises) {
  StartedProfile p(kMail);
  for (std::int64_t at : {500, 900, 700}) ASSERT_TRUE(p.s.record_sync_time("g", at));
  EXPECT_EQ(p.count("SELECT at_ms FROM account_sync_time WHERE a='g'"), 900);
}

}  // namespace cli_queries_test
}  // namespace orvel_store
