#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/queries/queries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_core/time.hpp"
#include "orvel_store/pages_testing.hpp"

namespace orvel_store {
namespace read_commands_test {

using testing::StartedProfile;

TEST(StoreThreadOwner, TheAccountOfAConversationOrTheNoRowError) {
  StartedProfile p(
      "INSERT INTO accounts VALUES('acct','Account','imap','Me',NULL,0,'folders',1);"
      "INSERT INTO conversations VALUES('acct','c','title',1,'People',0)");
  auto owner = p.s.queries().thread_owner("c");
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(*owner, "acct");
  EXPECT_FALSE(p.s.queries().thread_owner("nowhere"));
}

std::vector<std::int64_t> seqs(const WatchPage& page) {
  std::vector<std::int64_t> out;
  for (const auto& e : page.events) out.push_back(e.seq);
  return out;
}

TEST(StoreWatchEvents, PagesByCursorAccountAndKind) {
  // Events 1 to 5 of "a", 6 of "b", 7 of "gone" whose row is deleted.
  StartedProfile p(
      "INSERT INTO accounts VALUES('a','A','imap','Me',NULL,0,'folders',1),"
      "('b','B','imap','Me',NULL,0,'folders',1);"
      "INSERT INTO watcher_event(a,kind,at_ms,entry,conversation) VALUES"
      "('a','message.new',10,'m1','c1'),('a','message.new',11,'m2','c2'),"
      "('a','account.trouble',12,NULL,NULL),('a','message.new',13,'m3','c3'),"
      "('a','message.sent',14,'m4','c4'),('b','message.new',15,'m5','c5'),"
      "('b','send.failed',16,NULL,NULL);"
      "DELETE FROM watcher_event WHERE seq=7");
  struct Case {
    std::string name;
    std::int64_t after;
    std::uint64_t limit;
    std::optional<std::string> account;
    std::vector<std::string> kinds;
    std::vector<std::int64_t> seqs;
    std::int64_t next;
    bool more;
  };
  const Case cases[] = {
      {"first page of two", 0, 2, std::nullopt, {}, {1, 2}, 2, true},
      {"the page after it", 2, 2, std::nullopt, {}, {3, 4}, 4, true},
      {"the last page reaches the counter", 4, 10, std::nullopt, {}, {5, 6}, 7, false},
      {"one account", 0, 10, "b", {}, {6}, 7, false},
      {"one kind", 0, 10, std::nullopt, {"message.new"}, {1, 2, 4, 6}, 7, false},
      {"two kinds of one account", 0, 10, "a", {"message.sent", "account.trouble"}, {3, 5}, 7, false},
      {"a cursor past the counter", 9, 10, std::nullopt, {}, {}, 9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> account;
    if (c.account) account = *c.account;
    auto page = p.s.queries().watch_events(c.after, c.limit, account, c.kinds);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(seqs(*page), c.seqs);
    EXPECT_EQ(page->next, c.next);
    EXPECT_EQ(page->more, c.more);
  }
  auto first = p.s.queries().watch_events(0, 1, std::nullopt, {});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->events.size(), 1u);
  EXPECT_EQ(first->events[0], (orvel_api::list::WatchEvent{1, "message.new", "a", 10, "m1", "c1", std::nullopt,
                                                            std::nullopt}));
}

TEST(StoreWatchEvents, AFeedNeverWrittenIsEmptyAtTheCursor) {
  StartedProfile p;
  auto page = p.s.queries().watch_events(3, 100, std::nullopt, {});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_TRUE(page->events.empty());
  EXPECT_EQ(page->next, 3);
  EXPECT_FALSE(page->more);
}

}  // namespace read_commands_test
}  // namespace orvel_store

namespace orvel_store {
namespace read_commands_test {

using testing::kNow;
using testing::Pages;

TEST(StoreConversationTriage, FactsOfTheNewestRealMessagePerKey) {
  Pages p;
  struct Case {
    std::string name;
    std::string author;
    std::string endpoint;
    std::optional<std::string> unsub;
    bool me;
    bool awaiting;
    bool automated;
    bool unsubscribe;
  };
  const Case cases[] = {
      {"someone asks", "Ann", "ann@example.com", std::nullopt, false, true, false, false},
      {"own address in other case and spaces", "Me", "  ME@Example.com ", std::nullopt, true, false, false, false},
      {"own address under a relayed name", "Me via Service", "me@example.com", std::nullopt, false, false, false,
       false},
      {"two words after via are no relay", "Me via Big Service", "me@example.com", std::nullopt, true, false, false,
       false},
      {"an unsubscribe header", "Ann", "ann@example.com", "<mailto:off@example.com>", false, false, true, true},
      {"a blank unsubscribe header", "Ann", "ann@example.com", "   ", false, true, false, false},
  };
  std::vector<orvel_api::list::Key> keys;
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "t" + std::to_string(n++);
    p.conversation(id, kNow - n);
    // Each message asks the person something, so only the facts above
    // decide whether it waits on their reply.
    p.mail({.id = id + ".1", .conversation = id, .date = kNow - n, .author = c.author, .endpoint = c.endpoint,
            .preview = "Can we meet on Monday?"});
    ASSERT_TRUE(p.c.execute("INSERT INTO recipients VALUES('acct',?1,'to',0,'Me','me@example.com')", id + ".1"));
    if (c.unsub) {
      ASSERT_TRUE(p.c.execute("INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject,unsub) "
                              "VALUES('acct',?1,'','','','',?2)",
                              id + ".1", *c.unsub));
    }
    keys.emplace_back("acct", id);
  }
  keys.push_back(keys.front());  // a key given twice is answered twice
  p.publish();
  auto facts = p.s.queries().conversation_triage(keys, kNow);
  ASSERT_TRUE(facts) << facts.error().message();
  ASSERT_EQ(facts->size(), keys.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto& f = (*facts)[i];
    EXPECT_EQ(f.key, keys[i]);
    EXPECT_EQ(f.last_sender_is_me, c.me);
    EXPECT_EQ(f.awaiting_my_reply, c.awaiting);
    EXPECT_EQ(f.is_automated, c.automated);
    EXPECT_EQ(f.has_unsubscribe, c.unsubscribe);
  }
  EXPECT_EQ(facts->back(), facts->front());
}

TEST(StoreConversationTriage, ADraftIsPassedOverAndAnUnknownConversationFails) {
  Pages p;
  p.conversation("d", kNow);
  p.mail({.id = "d.1", .conversation = "d", .date = kNow - 10});
  ASSERT_TRUE(p.c.execute("INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject,unsub) "
                          "VALUES('acct','d.1','','','','','<mailto:off@example.com>')"));
  p.mail({.id = "d.2", .conversation = "d", .date = kNow, .boxes = {"acct:drafts"}, .author = "Me",
          .endpoint = "me@example.com"});
  auto facts = p.s.queries().conversation_triage({{"acct", "d"}}, kNow);
  ASSERT_TRUE(facts) << facts.error().message();
  ASSERT_EQ(facts->size(), 1u);
  EXPECT_FALSE((*facts)[0].last_sender_is_me);
  EXPECT_TRUE((*facts)[0].has_unsubscribe);

  auto none = p.s.queries().conversation_triage({}, kNow);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(p.s.queries().conversation_triage({{"acct", "d"}, {"acct", "nowhere"}}, kNow));
}

}  // namespace read_commands_test
}  // namespace orvel_store

namespace orvel_store {
namespace read_commands_test {

TEST(StoreMonthCounts, NewestMonthFirstInLocalTime) {
  testing::Pages p;
  constexpr std::int64_t kDec15 = 1765756800000;     // 2025-12-15T00:00Z
  constexpr std::int64_t kJan1Late = 1767227400000;  // 2026-01-01T00:30Z
  constexpr std::int64_t kJan10 = 1768003200000;     // 2026-01-10T00:00Z
  p.thread("a", kDec15, false, {"acct:archive"});
  p.thread("b", kJan1Late, false, {"acct:archive"});
  p.thread("c", kJan10, false, {"acct:archive"});
  p.thread("other", kJan10, false, {"acct:trash"});
  p.publish();
  using Months = std::vector<std::tuple<std::int32_t, std::uint8_t, std::uint64_t>>;
  struct Case {
    std::string name;
    std::int64_t offset_ms;
    Months months;
  };
  const Case cases[] = {
      {"UTC", 0, {{2026, 1, 2}, {2025, 12, 1}}},
      {"an hour west moves the night of New Year back", -3600000, {{2026, 1, 1}, {2025, 12, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scope = p.s.read_model().list_scope("acct:archive", kJan10);
    ASSERT_TRUE(scope) << scope.error().message();
    auto months = p.s.read_model().month_counts(*scope, c.offset_ms);
    ASSERT_TRUE(months) << months.error().message();
    EXPECT_EQ(*months, c.months);
  }
}

}  // namespace read_commands_test
}  // namespace orvel_store

namespace orvel_store {
namespace read_commands_test {

// The change log exists from the first publish that had something to do.
void logged(testing::Pages& p) {
  p.thread("z", testing::kNow, false, {"acct:trash"});
  p.publish();
}

TEST(StoreSlotChanges, NetChangesPerConversationOrNoFeed) {
  using Change = std::tuple<std::string, std::string, std::optional<std::int64_t>, std::optional<std::int64_t>>;
  const std::int64_t now = orvel_core::time::now_ms();
  const std::string recent = std::to_string(now - 1000);
  struct Case {
    std::string name;
    std::string rows;  // slot_change rows as (rev,scope,a,id,kind,date,old_date)
    std::uint64_t revision;
    std::string scope;
    std::uint64_t after;
    std::uint64_t limit;
    std::optional<std::vector<Change>> changes;  // none: no feed
    bool complete = true;
  };
  const std::vector<Case> cases = {
      {"nothing after the current revision", "(9,'acct:archive','acct','a','appeared',5,NULL)", 10,
       "acct:archive", 10, 10, std::vector<Change>{}},
      {"a revision past the signed range", "(9,'acct:archive','acct','a','appeared',5,NULL)", 10,
       "acct:archive", UINT64_MAX, 10, std::vector<Change>{}},
      {"appeared and left again", "(5,'acct:archive','acct','a','appeared',5,NULL),"
                                  "(6,'acct:archive','acct','a','left',NULL,5)",
       10, "acct:archive", 4, 10, std::vector<Change>{}},
      {"left and back on its old date", "(5,'acct:archive','acct','a','left',NULL,5),"
                                        "(6,'acct:archive','acct','a','appeared',5,NULL)",
       10, "acct:archive", 4, 10, std::vector<Change>{{"a", "changed", 5, 5}}},
      {"left and back on another date", "(5,'acct:archive','acct','a','left',NULL,5),"
                                        "(6,'acct:archive','acct','a','appeared',7,NULL)",
       10, "acct:archive", 4, 10, std::vector<Change>{{"a", "moved", 7, 5}}},
      {"three changes, two asked", "(5,'acct:archive','acct','a','appeared',5,NULL),"
                                   "(6,'acct:archive','acct','b','left',NULL,3),"
                                   "(7,'acct:archive','acct','c','changed',8,8),"
                                   "(7,'acct:trash','acct','d','appeared',8,NULL)",
       10, "acct:archive", 4, 2, std::vector<Change>{{"a", "appeared", 5, std::nullopt}, {"b", "left", std::nullopt, 3}},
       false},
      {"2000 revisions behind is answered", "", 3000, "acct:archive", 1000, 10, std::vector<Change>{}},
      {"2001 behind with an empty log", "", 3000, "acct:archive", 999, 10, std::nullopt},
      {"2001 behind with the log reaching after+1", "(1000,'acct:archive','acct','a','appeared',5,NULL)", 3000,
       "acct:archive", 999, 10, std::vector<Change>{{"a", "appeared", 5, std::nullopt}}},
      {"the inbox window moved", "(5,'@inboxes','acct','a','window',NULL,NULL)", 10, "@inboxes", 4, 10, std::nullopt},
      {"appeared before the window is left out",
       "(5,'@inboxes','acct','a','appeared',1,NULL),(6,'@inboxes','acct','b','appeared'," + recent + ",NULL)", 10,
       "@inboxes", 4, 10, std::vector<Change>{{"b", "appeared", now - 1000, std::nullopt}}},
      {"left with an old date before the window", "(5,'@inboxes','acct','a','left',NULL,1)", 10, "@inboxes", 4, 10,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Pages p;
    logged(p);
    p.run("DELETE FROM slot_change; UPDATE projection_rev SET value=" + std::to_string(c.revision));
    if (!c.rows.empty()) p.run("INSERT INTO slot_change(rev,scope,a,id,kind,date,old_date) VALUES" + c.rows);
    auto got = p.s.queries().slot_changes(c.scope, c.after, c.limit);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->has_value(), c.changes.has_value());
    if (!*got) continue;
    EXPECT_EQ((*got)->revision, c.revision);
    EXPECT_EQ((*got)->complete, c.complete);
    std::vector<Change> changes;
    for (const auto& ch : (*got)->changes) {
      EXPECT_EQ(ch.account, "acct");
      changes.emplace_back(ch.conversation, ch.kind, ch.date, ch.old_date);
    }
    EXPECT_EQ(changes, *c.changes);
  }
}

TEST(StoreSlotChanges, WithoutTheLogThereIsNoFeed) {
  testing::Pages p;
  logged(p);
  p.run("DROP TABLE slot_change");
  auto got = p.s.queries().slot_changes("acct:archive", 0, 10);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->has_value());
}

}  // namespace read_commands_test
}  // namespace orvel_store
