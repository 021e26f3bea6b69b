#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_store/pages_testing.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/reading/reader_reads.hpp"

namespace orvel_store {
namespace cards_test {

using testing::kNow;
using testing::kOneDay;
using testing::Mail;
using testing::Pages;
using Keys = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> ids(const std::vector<orvel_api::mail::Card>& cards) {
  std::vector<std::string> out;
  for (const auto& c : cards) out.push_back(c.id);
  return out;
}

TEST(StoreCards, FollowTheKeysSkippingUnknownAndRepeatedOnes) {
  Pages p;
  p.thread("c1", kNow - 3 * kOneDay);
  p.thread("c2", kNow - 2 * kOneDay);
  p.thread("c3", kNow - 1 * kOneDay);
  p.publish();

  auto none = p.s.read_model().cards_for("@inboxes", {});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  auto cards = p.s.read_model().cards_for(
      "@inboxes", Keys{{"acct", "c3"}, {"acct", "c1"}, {"acct", "nope"}, {"acct", "c1"}});
  ASSERT_TRUE(cards) << cards.error().message();
  EXPECT_EQ(ids(*cards), (std::vector<std::string>{"c3", "c1"}));

  auto all = p.s.read_model().read_cards_where("@inboxes", std::nullopt, std::nullopt);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"c3", "c2", "c1"}));
  auto one = p.s.read_model().read_cards_where("@inboxes", "c2", std::nullopt);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(ids(*one), (std::vector<std::string>{"c2"}));
}

TEST(StoreCards, ManyKeysAreReadInBatchesAndKeepTheirOrder) {
  Pages p;
  Keys keys;
  p.run("BEGIN");
  for (int i = 0; i < 501; ++i) {
    const std::string id = "t" + std::to_string(i);
    p.thread(id, kNow - kOneDay + i);
    keys.emplace_back("acct", id);
  }
  p.run("COMMIT");
  p.publish();
  std::reverse(keys.begin(), keys.begin() + 300);
  auto cards = p.s.read_model().cards_for("@live", keys);
  ASSERT_TRUE(cards) << cards.error().message();
  ASSERT_EQ(cards->size(), 501u);
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ((*cards)[i].id, keys[i].second) << i;
}

TEST(StoreCards, NewestMessageCountsAndDraftFlags) {
  Pages p;
  // A message and a newer draft: the message is shown, the draft not counted.
  p.conversation("mixed", kNow - kOneDay);
  p.mail({.id = "m1", .conversation = "mixed", .date = kNow - 2 * kOneDay, .unread = true,
          .author = "Bob", .endpoint = "bob@example.com", .preview = "hello"});
  p.mail({.id = "m2", .conversation = "mixed", .date = kNow - kOneDay,
          .boxes = {"acct:inbox", "acct:drafts"}, .unread = true, .author = "Me",
          .endpoint = "me@example.com", .preview = "draft text"});
  // Drafts only: they count, and the newest of them is shown.
  p.conversation("drafts", kNow - kOneDay);
  p.mail({.id = "d1", .conversation = "drafts", .date = kNow - 3 * kOneDay,
          .boxes = {"acct:drafts"}, .author = "Me1"});
  p.mail({.id = "d2", .conversation = "drafts", .date = kNow - 2 * kOneDay,
          .boxes = {"acct:drafts"}, .author = "Me2", .preview = std::string(3000, 'x')});
  // An empty preview falls back to the server's snippet.
  p.conversation("snip", kNow - kOneDay);
  p.mail({.id = "s1", .conversation = "snip", .date = kNow - kOneDay, .unread = true});
  p.run("INSERT INTO imap_snippet VALUES('acct','s1','from the server');"
        "INSERT INTO parts VALUES('acct','s1','2','application/pdf','a.pdf',10,1,NULL,NULL)");
  p.publish();

  auto cards = p.s.read_model().cards_for("@live", Keys{{"acct", "mixed"}, {"acct", "drafts"}, {"acct", "snip"}});
  ASSERT_TRUE(cards) << cards.error().message();
  ASSERT_EQ(cards->size(), 3u);
  const auto& mixed = (*cards)[0];
  EXPECT_EQ(mixed.sender, "Bob");
  EXPECT_EQ(mixed.preview, "hello");
  EXPECT_EQ(mixed.sender_address, "bob@example.com");
  EXPECT_EQ(mixed.messages, 1u);
  EXPECT_TRUE(mixed.draft);
  EXPECT_TRUE(mixed.unread);
  EXPECT_EQ(mixed.unread_count, 1u);  // the unread draft does not count
  EXPECT_FALSE(mixed.attachment);

  const auto& drafts = (*cards)[1];
  EXPECT_EQ(drafts.messages, 2u);
  EXPECT_EQ(drafts.sender, "Me2");
  EXPECT_EQ(drafts.preview.size(), 2048u);
  EXPECT_TRUE(drafts.draft);
  EXPECT_EQ(drafts.unread_count, 0u);

  const auto& snip = (*cards)[2];
  EXPECT_EQ(snip.preview, "from the server");
  EXPECT_TRUE(snip.attachment);
  EXPECT_FALSE(snip.draft);
}

TEST(StoreCards, ActiveWriteJobsDecideTheUnreadCount) {
  Pages p;
  p.conversation("w", kNow - kOneDay);
  p.mail({.id = "w1", .conversation = "w", .date = kNow - 3 * kOneDay, .unread = true});
  p.mail({.id = "w2", .conversation = "w", .date = kNow - 2 * kOneDay, .unread = false});
  p.mail({.id = "w3", .conversation = "w", .date = kNow - kOneDay, .unread = false});
  p.publish();
  // w1 is being marked read, w2 and w3 unread.
  p.run("INSERT INTO write_group VALUES(1,'acct',0,0);"
        "INSERT INTO write_job(j,op,entry,thread,verb,dest,state) VALUES"
        "(1,1,'w1','w','read','','queued'),(2,1,'w2','w','unread','','queued'),"
        "(3,1,'w3','w','unread','','queued');"
        "INSERT INTO write_patch VALUES(1,'unread',1,0),(2,'unread',0,1),(3,'unread',0,1)");

  struct Case {
    const char* state;
    bool active;
    std::uint64_t unread_count;
  };
  for (const Case& c : {Case{"queued", true, 2}, Case{"uncertain", true, 2},
                        Case{"accepted", true, 2}, Case{"applied", false, 1},
                        Case{"canceled", false, 1}}) {
    SCOPED_TRACE(c.state);
    ASSERT_TRUE(p.c.execute("UPDATE write_job SET state=?1", c.state));
    auto active = p.s.read_model().has_active_writes();
    ASSERT_TRUE(active);
    EXPECT_EQ(*active, c.active);
    auto cards = p.s.read_model().cards_for("@live", Keys{{"acct", "w"}});
    ASSERT_TRUE(cards) << cards.error().message();
    ASSERT_EQ(cards->size(), 1u);
    EXPECT_EQ((*cards)[0].unread_count, c.unread_count);
  }
  // A slot that is not unread counts nothing, whatever the messages say.
  ASSERT_TRUE(p.c.execute("UPDATE write_job SET state='queued'"));
  ASSERT_TRUE(p.c.execute("UPDATE scope_slot SET u=0"));
  auto cards = p.s.read_model().cards_for("@live", Keys{{"acct", "w"}});
  ASSERT_TRUE(cards);
  EXPECT_EQ((*cards)[0].unread_count, 0u);
}

TEST(StoreCards, DemonstrationAccountsShowOnlyWhileAlone) {
  Pages p;
  p.demonstration_only();
  auto alone = p.s.read_model().read_cards_where("@inboxes", std::nullopt, std::nullopt);
  ASSERT_TRUE(alone) << alone.error().message();
  EXPECT_EQ(ids(*alone), (std::vector<std::string>{"d"}));

  p.run("INSERT INTO accounts VALUES('acct','Account','imap','Me','me@example.com',0,'folders',1);"
        "INSERT INTO collections VALUES('acct','acct:inbox','INBOX','inbox')");
  p.thread("real", kNow - 2 * kOneDay);
  p.publish();
  auto both = p.s.read_model().read_cards_where("@inboxes", std::nullopt, std::nullopt);
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(ids(*both), (std::vector<std::string>{"real"}));
}

TEST(StoreCards, InboxWindowDropsOldConversations) {
  Pages p;
  p.thread("old", kNow - 31 * kOneDay);
  p.thread("new", kNow - 29 * kOneDay);
  p.publish();
  for (const char* scope : {"@inboxes", "acct:inbox"}) {
    SCOPED_TRACE(scope);
    auto cards = p.s.read_model().read_cards_where(scope, std::nullopt, std::nullopt);
    ASSERT_TRUE(cards) << cards.error().message();
    EXPECT_EQ(ids(*cards), (std::vector<std::string>{"new"}));
  }
  auto live = p.s.read_model().read_cards_where("@live", std::nullopt, std::nullopt);
  ASSERT_TRUE(live);
  EXPECT_EQ(ids(*live), (std::vector<std::string>{"new", "old"}));
}

TEST(StoreCards, ArrivalAddressOfTheNewestMessage) {
  Pages p;
  struct Case {
    const char* name;
    const char* sender;
    const char* delivery;  // compose_headers.delivery_addresses, or null for no row
    const char* to;
    std::optional<std::string> arrived;
  };
  const Case cases[] = {
      {"own address in to", "ann@example.com", nullptr, "ME@example.com",
       std::string("ME@example.com")},
      {"delivered to the account address also in to", "ann@example.com",
       R"(["me@example.com"])", "me@example.com", std::string("me@example.com")},
      {"sent by the person", "Me@Example.com", nullptr, "me@example.com", std::nullopt},
      {"not json", "ann@example.com", "not json", "other@example.com", std::nullopt},
      {"delivered only", "ann@example.com", R"(["me@example.com"])", "other@example.com",
       std::string("me@example.com")},
  };
  Keys keys;
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "a" + std::to_string(n++);
    p.conversation(id, kNow - n);
    p.mail({.id = id + ".1", .conversation = id, .date = kNow - n, .endpoint = c.sender});
    ASSERT_TRUE(p.c.execute("INSERT INTO recipients VALUES('acct',?1,'to',0,'',?2)", id + ".1",
                            std::string(c.to)));
    if (c.delivery) {
      ASSERT_TRUE(p.c.execute(
          "INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject,delivery_addresses) "
          "VALUES('acct',?1,'','','','',?2)",
          id + ".1", std::string(c.delivery)));
    }
    keys.emplace_back("acct", id);
  }
  p.publish();
  auto cards = p.s.read_model().cards_for("@live", keys);
  ASSERT_TRUE(cards) << cards.error().message();
  ASSERT_EQ(cards->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ((*cards)[i].arrived_at, cases[i].arrived);
    auto single = p.s.reader_reads().arrived_at("acct", keys[i].second + ".1");
    ASSERT_TRUE(single) << single.error().message();
    EXPECT_EQ(*single, cases[i].arrived);
  }

  // An account without own addresses gets no arrival addresses.
  p.run("UPDATE accounts SET endpoint=NULL");
  auto bare = p.s.read_model().cards_for("@live", keys);
  ASSERT_TRUE(bare);
  for (const auto& c : *bare) EXPECT_EQ(c.arrived_at, std::nullopt);
}

TEST(StoreCards, ArrivalChoiceOrder) {
  using projection::arrival;
  const std::vector<std::string> own = {"alias@example.com", "me@example.com"};
  const std::optional<std::string> self = "me@example.com";
  struct Case {
    const char* name;
    std::vector<std::string> delivery, to, cc;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"alias delivery first", {"me@example.com", "Alias@example.com"}, {}, {}, "Alias@example.com"},
      {"self delivery named in cc", {"me@example.com"}, {}, {"ME@example.com"}, "me@example.com"},
      {"to before cc", {}, {"x@y.z", "alias@example.com"}, {"me@example.com"}, "alias@example.com"},
      {"cc when to has none", {}, {"x@y.z"}, {"me@example.com"}, "me@example.com"},
      {"self delivery alone", {"me@example.com"}, {"x@y.z"}, {}, "me@example.com"},
      {"nothing own", {"x@y.z"}, {"x@y.z"}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(arrival(own, self, c.delivery, c.to, c.cc), c.want);
  }
}

TEST(StoreCards, ReadsUseKeysAndIndexes) {
  Pages p;
  for (int i = 0; i < 50; ++i) p.thread("q" + std::to_string(i), kNow - i * 1000);
  p.publish();
  p.run("INSERT INTO write_group VALUES(1,'acct',0,0);"
        "INSERT INTO write_job(j,op,entry,thread,verb,dest,state) VALUES(1,1,'q1.1','q1','read','',"
        "'queued');INSERT INTO write_patch VALUES(1,'unread',1,0)");
  auto seen = testing::statements_of(p.s, [&] {
    auto r = p.s.read_model().cards_for("@inboxes", Keys{{"acct", "q1"}, {"acct", "q7"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->size(), 2u);
  });
  ASSERT_FALSE(seen.empty());
  for (const auto& sql : seen) EXPECT_EQ(testing::full_scans(p.s, sql), std::vector<std::string>{});
  // The check itself sees a walk over every message.
  EXPECT_FALSE(testing::full_scans(p.s, "SELECT id FROM entries e WHERE e.author='Ann'").empty());
  EXPECT_FALSE(testing::full_scans(p.s, "SELECT id FROM scope_slot WHERE u=1").empty());
}

}  // namespace cards_test
}  // namespace orvel_store
