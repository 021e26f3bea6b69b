#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/projection/tallies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_store/pages_testing.hpp"

namespace orvel_store::testing {
namespace tallies_test {

// A conversation of one message from `author` in `box`, of category `kind`.
void conversation_of(Pages& p, const std::string& id, std::int64_t date, const std::string& kind,
                     const std::string& author, bool unread = false,
                     const std::string& box = "acct:archive", bool team = false) {
  // The kinds are the source's categories: mail of a synthetic account is not filed.
  p.run("UPDATE accounts SET kind='synthetic'");
  auto r = p.c.execute("INSERT INTO conversations VALUES('acct',?1,'t',?2,?3,?4)", id, date, kind,
                       team);
  ASSERT_TRUE(r) << r.error().message();
  p.mail({.id = id + ".1", .conversation = id, .date = date, .boxes = {box}, .unread = unread,
          .author = author, .endpoint = author + "@example.com"});
}

std::vector<std::string> lines(const std::vector<projection::Bin>& bins) {
  std::vector<std::string> out;
  for (const auto& b : bins)
    out.push_back(b.facet.kind + (b.facet.team ? " team" : "") + (b.facet.invite ? " invite" : "") +
                  (b.facet.unread ? " unread" : "") + " " + std::to_string(b.day) + " " +
                  std::to_string(b.count.total) + "/" + std::to_string(b.count.unread));
  return out;
}

const std::int64_t kToday = projection::day_of(kNow, 0);

TEST(Bins, WholeScopeByFacetThenDay) {
  Pages p;
  conversation_of(p, "r1", kToday + 3600000, "Receipts", "Shop");
  conversation_of(p, "r2", kToday - kOneDay + 60000, "Receipts", "Shop");
  conversation_of(p, "r3", kToday - kOneDay + 120000, "Receipts", "Shop");
  conversation_of(p, "p1", kToday + 7200000, "People", "Ann", true);
  conversation_of(p, "p2", kToday - 2 * kOneDay, "People", "Bob", false, "acct:archive", true);
  p.publish();
  auto scope = p.s.read_model().list_scope("acct:archive", kNow);
  ASSERT_TRUE(scope);
  auto bins = p.s.read_model().bins(*scope);
  ASSERT_TRUE(bins) << bins.error().message();
  const std::string d0 = std::to_string(kToday), d1 = std::to_string(kToday - kOneDay),
                    d2 = std::to_string(kToday - 2 * kOneDay);
  EXPECT_EQ(lines(*bins), (std::vector<std::string>{
                              "People unread " + d0 + " 1/1",
                              "People team " + d2 + " 1/0",
                              "Receipts " + d1 + " 2/0",
                              "Receipts " + d0 + " 1/0",
                          }));

  auto empty = p.s.read_model().list_scope("acct:trash", kNow);
  ASSERT_TRUE(empty);
  auto none = p.s.read_model().bins(*empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Bins, InboxWindowCountsItsFirstDayFromTheSlots) {
  Pages p;
  const std::int64_t since = kNow - projection::kInboxWindowMs;
  const std::int64_t first = projection::day_of(since, 0);
  conversation_of(p, "before", since - 60000, "People", "Ann", false, "acct:inbox");
  conversation_of(p, "after", since + 60000, "People", "Ann", false, "acct:inbox");
  conversation_of(p, "later", kToday, "People", "Ann", false, "acct:inbox");
  p.publish();
  auto scope = p.s.read_model().list_scope("@inboxes", kNow);
  ASSERT_TRUE(scope);
  auto bins = p.s.read_model().bins(*scope);
  ASSERT_TRUE(bins) << bins.error().message();
  EXPECT_EQ(lines(*bins), (std::vector<std::string>{"People " + std::to_string(first) + " 1/0",
                                                    "People " + std::to_string(kToday) + " 1/0"}));
  // The same count as the segment that lists the scope.
  auto listed = p.s.read_model().segment(*scope, std::nullopt, std::nullopt, 0, 100, false);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
}

// A conversation back from a snooze today is dated by its return, but while
// its last message is older than the window the inbox does not list it.
TEST(Bins, ReturnedSnoozeOlderThanTheWindowIsNotCounted) {
  Pages p;
  const std::int64_t old = kNow - projection::kInboxWindowMs - 2 * kOneDay;
  conversation_of(p, "back", old, "People", "Ann", false, "acct:inbox");
  conversation_of(p, "kept", kNow - kOneDay, "People", "Ann", false, "acct:inbox");
  auto r = p.c.execute("INSERT INTO snoozes VALUES('acct','back',?1,?2,'later','returned',?1)",
                       kNow - 3600000, old);
  ASSERT_TRUE(r) << r.error().message();
  p.publish();
  auto scope = p.s.read_model().list_scope("@inboxes", kNow);
  ASSERT_TRUE(scope);
  auto bins = p.s.read_model().bins(*scope);
  ASSERT_TRUE(bins) << bins.error().message();
  EXPECT_EQ(lines(*bins),
            (std::vector<std::string>{"People " + std::to_string(kToday - kOneDay) + " 1/0"}));
  auto listed = p.s.read_model().segment(*scope, std::nullopt, std::nullopt, 0, 100, false);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

TEST(Bins, FreshSetShowsTheRememberedFlagUnlessLive) {
  Pages p;
  ASSERT_TRUE(p.s.read_model().reset_fresh(std::string_view("acct:archive")));
  conversation_of(p, "p1", kToday + 60000, "People", "Ann", true);
  p.publish();
  p.run("UPDATE entries SET unread=0");
  p.publish();
  auto scope = p.s.read_model().list_scope("acct:archive", kNow);
  ASSERT_TRUE(scope);
  auto bins = p.s.read_model().bins(*scope);
  ASSERT_TRUE(bins) << bins.error().message();
  EXPECT_EQ(lines(*bins),
            (std::vector<std::string>{"People unread " + std::to_string(kToday) + " 1/1"}));
  scope->live_unread = true;
  bins = p.s.read_model().bins(*scope);
  ASSERT_TRUE(bins);
  EXPECT_EQ(lines(*bins), (std::vector<std::string>{"People " + std::to_string(kToday) + " 1/0"}));
}

TEST(StackReads, HeadsAndDistinctSenders) {
  Pages p;
  conversation_of(p, "r1", kToday + 1000, "Receipts", "Shop");
  conversation_of(p, "r2", kToday + 3000, "Receipts", "Bank");
  conversation_of(p, "r3", kToday + 2000, "Receipts", "Shop");
  conversation_of(p, "n1", kToday + 4000, "Newsletters", "News");
  p.publish();
  auto scope = p.s.read_model().list_scope("acct:archive", kNow);
  ASSERT_TRUE(scope);

  auto heads = p.s.read_model().top_cards(*scope, "Receipts", 6);
  ASSERT_TRUE(heads) << heads.error().message();
  ASSERT_EQ(heads->size(), 3u);
  EXPECT_EQ((*heads)[0], (projection::StackHead{"Bank", "Bank@example.com", kToday + 3000}));
  EXPECT_EQ((*heads)[1].author, "Shop");
  EXPECT_EQ((*heads)[2].date, kToday + 1000);
  auto two = p.s.read_model().top_cards(*scope, "Receipts", 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  auto zero = p.s.read_model().top_cards(*scope, "Receipts", 0);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->empty());

  auto senders = p.s.read_model().stack_senders(*scope, "Receipts");
  ASSERT_TRUE(senders) << senders.error().message();
  EXPECT_EQ(*senders, (std::vector<std::string>{"Bank", "Shop"}));

  auto absent = p.s.read_model().top_cards(*scope, "Social", 6);
  auto absent_senders = p.s.read_model().stack_senders(*scope, "Social");
  ASSERT_TRUE(absent && absent_senders);
  EXPECT_TRUE(absent->empty());
  EXPECT_TRUE(absent_senders->empty());
}

TEST(IdentityAddresses, OwnAddressOrNothing) {
  Pages p;
  p.run("INSERT INTO accounts VALUES('bare','Bare','imap','Me',NULL,0,'folders',1)");
  auto own = p.s.read_model().identity_addresses("acct");
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, (std::vector<std::string>{"me@example.com"}));
  auto bare = p.s.read_model().identity_addresses("bare");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->empty());
  EXPECT_FALSE(p.s.read_model().identity_addresses("nobody"));
}

}  // namespace tallies_test
}  // namespace orvel_store::testing
