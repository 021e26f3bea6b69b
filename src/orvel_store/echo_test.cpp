#include "orvel_store/echo.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/intake/intake.hpp"

namespace orvel_store {
namespace echo_test {

using namespace orvel_store::testing;
using orvel_source::LabelEvent;

// A Google account "g" with the labels X, UNREAD and STARRED as collections
// and one message g:gm:1 in the inbox, unread.
struct Gmail {
  TempDir tmp;
  Store s = profile_with_account(tmp.path(), "g", "google");
  Connection& c = s.connection();
  Gmail() {
    for (const char* label : {"g:g:l:X", "g:g:l:UNREAD", "g:g:l:STARRED"})
      EXPECT_TRUE(c.execute("INSERT INTO collections VALUES('g',?1,?1,'custom')", label));
    auto taken = s.intake().ingest_target(
        "g", {conversation("g:gmt:1", "T", 1),
              Change::Entry{entry("g:gm:1", "g:gmt:1", 1, {"g:inbox", "g:g:l:UNREAD"})}});
    EXPECT_TRUE(taken) << (taken ? std::string() : taken.error().message());
  }
  void due(std::int64_t j, const std::string& box, bool desired, std::int64_t at_ms) {
    ASSERT_TRUE(echo::expect(c, "g", "g:gm:1", j, "box:" + box, desired, at_ms));
  }
  std::string boxes() {
    auto b = c.query_one<std::string>(
        "SELECT coalesce(group_concat(box,' '),'') FROM (SELECT box FROM memberships ORDER BY box)");
    return b ? *b : b.error().message();
  }
  std::string echoes() {
    auto b = c.query_one<std::string>(
        "SELECT coalesce(group_concat(j||(CASE desired WHEN 1 THEN '+' ELSE '-' END)||"
        "coalesce(said,'?'),' '),'') FROM (SELECT * FROM label_due ORDER BY box,j)");
    return b ? *b : b.error().message();
  }
};

TEST(Echo, ExpectTakesOnlyGmailLabelsOfTheAccount) {
  struct Case {
    std::string field;
    bool written;
  };
  const std::vector<Case> cases = {
      {"box:g:g:l:Label_7", true}, {"box:g:g:l:", true},   {"box:g:inbox", false},
      {"unread", false},           {"box:h:g:l:X", false}, {"g:g:l:X", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.field);
    Gmail g;
    ASSERT_TRUE(echo::expect(g.c, "g", "g:gm:1", 1, k.field, true, 5));
    EXPECT_EQ(count(g.c, "SELECT count(*) FROM label_due"), k.written ? 1 : 0);
    if (k.written) {
      EXPECT_EQ(count(g.c, "SELECT count(*) FROM label_due WHERE box='" + k.field.substr(4) + "'"),
                1);
    }
  }
}

// An expectation of a computer that followed the account is ordered after
// every one copied from the lead for the same label of the same message.
TEST(Echo, ExpectLabelOrdersAfterTheLeadsCopies) {
  struct Case {
    const char* name;
    std::string field;
    std::int64_t copied;  // the lead's latest job for the label; 0: none copied
    std::int64_t j;
    std::string echoes;  // label_due afterwards, or the refusal
  };
  const std::int64_t most = std::numeric_limits<std::int64_t>::max();
  const std::vector<Case> cases = {
      {"a flag has no expectation", "unread", 900, 12, ""},
      {"nothing copied: the job's own number", "box:g:g:l:X", 0, 12, "12+?"},
      {"after the lead's copies", "box:g:g:l:X", 900, 12, "912+?"},
      {"another account's label", "box:h:g:l:X", 900, 12, ""},
      {"a folder, not a label", "box:g:inbox", 900, 12, ""},
      {"past the largest number", "box:g:g:l:X", 1, most, "label guard order"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Gmail g;
    if (k.copied) {
      for (const char* box : {"g:g:l:X", "h:g:l:X", "g:inbox"}) {
        ASSERT_TRUE(g.c.execute("INSERT INTO peer_label_due VALUES('g','g:gm:1',?1,?2,1,1,NULL)", box, k.copied));
      }
    }
    auto got = echo::expect_label(g.c, "g", "g:gm:1", k.j, k.field, true, 5);
    EXPECT_EQ(got ? g.echoes() : got.error().message(), k.echoes);
  }
}

TEST(Echo, PendingEchoKeepsTheWantedLabel) {
  Gmail g;
  g.due(1, "g:g:l:X", true, echo::now_ms());
  auto r = echo::place(g.c, "g", "g:gm:1", {"g:inbox"}, {.unread = true});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(g.boxes(), "g:g:l:X g:inbox");
  EXPECT_EQ(g.echoes(), "1+0");
  // With no echo of UNREAD the provider's flag stands, whatever the labels say.
  EXPECT_EQ(count(g.c, "SELECT unread FROM entries"), 1);
  // Unchanged observation: nothing to write.
  auto again = echo::place(g.c, "g", "g:gm:1", {"g:inbox"}, {.unread = true});
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST(Echo, EchoOfAMissingCollectionIsNotAdded) {
  Gmail g;
  g.due(1, "g:g:l:Gone", true, echo::now_ms());
  ASSERT_TRUE(echo::place(g.c, "g", "g:gm:1", {"g:inbox"}, {}));
  EXPECT_EQ(g.boxes(), "g:inbox");
}

TEST(Echo, MissingMessageWritesNothing) {
  Gmail g;
  for (bool history : {false, true}) {
    SCOPED_TRACE(history);
    auto r = history ? echo::labels(g.c, "g", "g:gm:none", {"g:inbox"},
                                    {.flags = {.unread = true}, .history = 9}, {})
                     : echo::place(g.c, "g", "g:gm:none", {"g:inbox"}, {.unread = true});
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(count(g.c, "SELECT count(*) FROM label_seen"), 0);
  }
}

TEST(Echo, HistoryEventsConfirmUpToTheFirstMatch) {
  struct Case {
    std::string name;
    bool added;  // what the event reports for X
    std::string echoes_left;
    std::string boxes;
  };
  const std::vector<Case> cases = {
      {"an add confirms the first add only", true, "2-0 3+0", "g:g:l:X g:inbox"},
      {"a removal confirms everything up to it", false, "3+0", "g:g:l:X g:inbox"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Gmail g;
    const auto now = echo::now_ms();
    g.due(1, "g:g:l:X", true, now);
    g.due(2, "g:g:l:X", false, now);
    g.due(3, "g:g:l:X", true, now);
    auto r =
        echo::labels(g.c, "g", "g:gm:1", {"g:inbox"}, {.flags = {.unread = true}, .history = 500},
                     {LabelEvent{"g:g:l:X", 500, k.added}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(g.echoes(), k.echoes_left);
    EXPECT_EQ(g.boxes(), k.boxes);
  }
}

TEST(Echo, StaleHistoryIsIgnored) {
  struct Case {
    std::int64_t history;
    bool applied;
  };
  const std::vector<Case> cases = {{499, false}, {500, false}, {501, true}, {0, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.history);
    Gmail g;
    ASSERT_TRUE(g.c.execute("INSERT INTO label_seen VALUES('g','g:gm:1',500,1)"));
    auto r = echo::labels(g.c, "g", "g:gm:1", {"g:archive"}, {.history = k.history}, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, k.applied);
    EXPECT_EQ(g.boxes(), k.applied ? "g:archive" : "g:g:l:UNREAD g:inbox");
    EXPECT_EQ(count(g.c, "SELECT h FROM label_seen"), k.history > 500 ? k.history : 500);
  }
}

TEST(Echo, DropFlagEndsEveryEcho) {
  Gmail g;
  g.due(1, "g:g:l:X", true, echo::now_ms());
  g.due(2, "g:g:l:UNREAD", false, echo::now_ms());
  ASSERT_TRUE(echo::labels(g.c, "g", "g:gm:1", {"g:inbox", "g:g:l:UNREAD"},
                           {.flags = {.unread = true}, .drop = true, .history = 7}, {}));
  EXPECT_EQ(g.echoes(), "");
  EXPECT_EQ(g.boxes(), "g:g:l:UNREAD g:inbox");
}

TEST(Echo, SettleLetsTheProviderWinAfterTheTimeLimit) {
  struct Case {
    std::string name;
    std::string box;
    bool desired;
    std::optional<bool> said;
    std::int64_t age_ms;
    std::string boxes;
    int unread;
    bool ended;
  };
  const std::vector<Case> cases = {
      {"disagreeing provider wins", "g:g:l:X", true, false, 121000, "g:g:l:UNREAD g:inbox", 1,
       true},
      {"no word from the provider keeps the state", "g:g:l:X", true, std::nullopt, 121000,
       "g:g:l:UNREAD g:g:l:X g:inbox", 1, true},
      {"young echo is left alone", "g:g:l:X", true, false, 60000, "g:g:l:UNREAD g:g:l:X g:inbox",
       1, false},
      {"unread label sets the flag too", "g:g:l:UNREAD", false, true, 121000,
       "g:g:l:UNREAD g:inbox", 1, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Gmail g;
    // The local write took effect; the echo waits.
    ASSERT_TRUE(g.c.execute("INSERT OR IGNORE INTO memberships VALUES('g','g:gm:1','g:g:l:X')"));
    if (k.box == "g:g:l:UNREAD") {
      ASSERT_TRUE(g.c.execute("DELETE FROM memberships WHERE box='g:g:l:UNREAD'"));
      ASSERT_TRUE(g.c.execute("UPDATE entries SET unread=0"));
      ASSERT_TRUE(g.c.execute("DELETE FROM memberships WHERE box='g:g:l:X'"));
    }
    const auto at = echo::now_ms() - k.age_ms;
    ASSERT_TRUE(g.c.execute("INSERT INTO label_due VALUES('g','g:gm:1',?1,1,?2,?3,?4)", k.box,
                            k.desired, at - 600000, k.said));
    ASSERT_TRUE(g.c.execute("INSERT INTO label_due VALUES('g','g:gm:1',?1,2,?2,?3,?4)", k.box,
                            k.desired, at, k.said));
    ASSERT_TRUE(echo::settle(g.c, "g", std::nullopt));
    EXPECT_EQ(g.boxes(), k.boxes);
    EXPECT_EQ(count(g.c, "SELECT unread FROM entries"), k.unread);
    EXPECT_EQ(count(g.c, "SELECT count(*) FROM label_due"), k.ended ? 0 : 2);
  }
}

TEST(Echo, PutRefreshesTheConversationOfADraftLeavingDrafts) {
  Gmail g;
  ASSERT_TRUE(g.s.intake().ingest_target(
      "g", {Change::Entry{entry("g:gm:2", "g:gmt:1", 999, {"g:drafts"})}}));
  ASSERT_TRUE(g.c.execute("UPDATE conversations SET last_ms=1"));
  auto r = echo::put(g.c, "g", "g:gm:2", {"g:sent"}, {.unread = true});
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(count(g.c, "SELECT last_ms FROM conversations"), 999);
}

TEST(Echo, PutRecordsTheRecipientsOfANewlySentMessageAsWrittenTo) {
  // A draft to Bob that leaves the drafts folder for the sent folder: Bob is
  // written to from then on, counted once on the message's day; a later
  // observation that keeps it sent counts nothing more.
  Gmail g;
  auto e = entry("g:gm:2", "g:gmt:1", 3 * 86'400'000 + 5, {"g:drafts"});
  e.author = {"Me", std::string("me@example.com")};
  e.to = {{"Bob", std::string("bob@example.com")}};
  ASSERT_TRUE(g.s.intake().ingest_target("g", {Change::Entry{e}}));
  EXPECT_EQ(count(g.c, "SELECT written FROM correspondent WHERE address='bob@example.com'"), 0);
  for (const auto& boxes : {echo::BoxSet{"g:sent"}, echo::BoxSet{"g:sent", "g:g:l:X"}}) {
    auto r = echo::put(g.c, "g", "g:gm:2", boxes, {.unread = false});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(count(g.c, "SELECT written FROM correspondent WHERE address='bob@example.com'"), 1);
    EXPECT_EQ(count(g.c, "SELECT day*10+n FROM correspondent_sent WHERE address='bob@example.com'"),
              31);
  }
}

}  // namespace echo_test
}  // namespace orvel_store
