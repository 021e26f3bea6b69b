#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_store/pages_testing.hpp"
#include "orvel_store/projection/read_model.hpp"

namespace orvel_store {
namespace catalog_test {

using orvel_api::mail::BoxInfo;
using orvel_api::mail::Count;
using testing::kNow;
using testing::kOneDay;
using testing::Mail;
using testing::Pages;

std::vector<std::string> scopes(const std::vector<BoxInfo>& boxes) {
  std::vector<std::string> out;
  for (const auto& b : boxes) out.push_back(b.id);
  return out;
}

const BoxInfo& box(const projection::Catalog& c, const std::string& id) {
  for (const auto& b : c.boxes)
    if (b.id == id) return b;
  static const BoxInfo none;
  ADD_FAILURE() << "no box " << id;
  return none;
}

TEST(StoreCatalog, CountsBoxesAndUnifiedBoxes) {
  Pages p;
  p.thread("new", kNow - kOneDay, true);
  p.thread("read", kNow - 2 * kOneDay, false);
  p.thread("old", kNow - 31 * kOneDay, true);
  p.conversation("star", kNow - 3 * kOneDay);
  p.mail({.id = "s1", .conversation = "star", .date = kNow - 3 * kOneDay,
          .boxes = {"acct:archive"}, .unread = true, .starred = true});
  p.conversation("dr", kNow - kOneDay);
  p.mail({.id = "d1", .conversation = "dr", .date = kNow - kOneDay, .boxes = {"acct:drafts"},
          .unread = true});
  p.run("INSERT INTO compose_draft VALUES('x1','acct',1,'{}'),('x2','acct',1,'{}');"
        "INSERT INTO provider_count VALUES('acct','acct:inbox',40,4,0,0);"
        "INSERT INTO label_color VALUES('acct','acct:archive','#000','#fff')");
  p.publish();

  auto c = p.s.read_model().catalog();
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->accounts.size(), 1u);
  EXPECT_EQ(c->accounts[0].id, "acct");
  EXPECT_EQ(c->accounts[0].address, "me@example.com");
  EXPECT_EQ(c->inbox, (Count{2, 1}));  // the 31-day-old one is outside the window
  EXPECT_EQ(c->starred, (Count{1, 1}));
  EXPECT_EQ(scopes(c->unified), (std::vector<std::string>{"@inboxes", "@starred", "@drafts",
                                                          "@sent", "@live", "@junk", "@trash"}));
  EXPECT_EQ(c->unified[0].name, "Inbox");
  EXPECT_EQ(c->unified[0].count, (Count{2, 1}));
  EXPECT_EQ(c->unified[2].count, (Count{3, 0}));  // one stored draft and two local ones
  EXPECT_EQ(c->unified[4].count, (Count{5, 3}));
  EXPECT_EQ(c->unified[4].account, "");

  EXPECT_EQ(scopes(c->boxes), (std::vector<std::string>{"acct:inbox", "acct:drafts", "acct:sent",
                                                        "acct:archive", "acct:all", "acct:junk",
                                                        "acct:trash"}));
  const auto& inbox = box(*c, "acct:inbox");
  EXPECT_EQ(inbox.name, "Inbox");
  EXPECT_EQ(inbox.count, (Count{2, 1}));
  EXPECT_EQ(inbox.provider, (Count{40, 4}));
  EXPECT_EQ(inbox.provider_unit, std::optional<std::string_view>("messages"));
  EXPECT_EQ(box(*c, "acct:drafts").count, (Count{3, 0}));
  EXPECT_EQ(box(*c, "acct:archive").color,
            (std::pair<std::string, std::string>{"#000", "#fff"}));
  EXPECT_EQ(box(*c, "acct:archive").count, (Count{1, 1}));
}

TEST(StoreCatalog, FewBoxesGiveTheThreeFixedUnifiedBoxes) {
  Pages p;
  p.run("DELETE FROM collections WHERE id!='acct:inbox';"
        "INSERT INTO accounts VALUES('empty','Empty','imap','Me',NULL,0,'folders',1)");
  auto c = p.s.read_model().catalog();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(scopes(c->unified), (std::vector<std::string>{"@inboxes", "@starred", "@live"}));
  EXPECT_EQ(scopes(c->boxes), (std::vector<std::string>{"acct:inbox"}));
  EXPECT_EQ(c->accounts.size(), 2u);
  EXPECT_EQ(c->inbox, (Count{0, 0}));
}

TEST(StoreCatalog, DemonstrationAccountsCountOnlyWhileAlone) {
  Pages p;
  p.demonstration_only();
  auto alone = p.s.read_model().catalog();
  ASSERT_TRUE(alone) << alone.error().message();
  EXPECT_EQ(alone->inbox, (Count{1, 1}));
  EXPECT_EQ(scopes(alone->boxes), (std::vector<std::string>{"demo:inbox"}));

  p.run("INSERT INTO accounts VALUES('acct','Account','imap','Me',NULL,0,'folders',1)");
  auto with_real = p.s.read_model().catalog();
  ASSERT_TRUE(with_real);
  ASSERT_EQ(with_real->accounts.size(), 1u);
  EXPECT_EQ(with_real->accounts[0].id, "acct");
  EXPECT_EQ(with_real->inbox, (Count{0, 0}));
  EXPECT_TRUE(with_real->boxes.empty());
}

TEST(StoreCatalog, InboxWindowAndReturnedSnoozes) {
  Pages p;
  p.thread("old", kNow - 31 * kOneDay, true);
  p.thread("back", kNow - 31 * kOneDay, true);
  p.thread("fresh", kNow - 31 * kOneDay, true);
  p.mail({.id = "fresh.2", .conversation = "fresh", .date = kNow - 1000, .unread = true});
  p.run("UPDATE conversations SET last_ms=" + std::to_string(kNow - 1000) + " WHERE id='fresh';"
        "INSERT INTO snoozes VALUES('acct','back'," + std::to_string(kNow - kOneDay) + ",0,'',"
        "'returned'," + std::to_string(kNow - kOneDay) + ")");
  p.publish();
  auto c = p.s.read_model().catalog();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->inbox, (Count{1, 1}));  // only the one with new mail
  EXPECT_EQ(box(*c, "acct:inbox").count, (Count{1, 1}));

  // Since exactly on a midnight: that day comes from the slots.
  const std::int64_t midnight = kNow - kNow % kOneDay;
  p.thread("at", midnight);
  p.thread("before", midnight - 1);
  p.publish();
  auto count = p.s.read_model().inbox_count_since("@inboxes", midnight, 0, true);
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, (Count{2, 1}));  // "at" and "fresh"
}

TEST(StoreCatalog, RetiredGoogleLabelsAreLeftOut) {
  Pages p;
  p.run("INSERT INTO accounts VALUES('g','G','google','Me','g@example.com',0,'labels',1)");
  p.run("INSERT INTO collections VALUES('g','g:g:l:INBOX','INBOX','inbox'),"
        "('g','g:g:l:Label_1','Old','custom'),('g','g:g:l:SENT','SENT','sent'),"
        "('g','g:g:l:CATEGORY_SOCIAL','CATEGORY_SOCIAL','category');"
        "INSERT INTO retired_google_label VALUES('g','g:g:l:Label_1')");
  p.run("DELETE FROM collections WHERE a='acct' AND role NOT IN ('inbox')");
  auto c = p.s.read_model().catalog();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(scopes(c->boxes), (std::vector<std::string>{"acct:inbox", "g:g:l:INBOX",
                                                        "g:g:l:SENT", "g:g:l:CATEGORY_SOCIAL"}));
  EXPECT_EQ(box(*c, "g:g:l:SENT").name, "Sent");
  EXPECT_EQ(box(*c, "g:g:l:CATEGORY_SOCIAL").name, "Social");
  EXPECT_TRUE(box(*c, "g:g:l:CATEGORY_SOCIAL").hidden);
  EXPECT_EQ(scopes(c->unified), (std::vector<std::string>{"@inboxes", "@starred", "@sent",
                                                          "@live"}));
}

TEST(StoreCatalog, ArrangeGivesParentsLeavesAndOrder) {
  struct In {
    const char* id;
    const char* name;
    const char* role;
  };
  struct Case {
    const char* name;
    std::vector<In> boxes;
    // id, parent, leaf, depth, in output order
    std::vector<std::tuple<std::string, std::optional<std::string>, std::string, std::uint64_t>>
        want;
  };
  const Case cases[] = {
      {"nested names",
       {{"w", "Work", "custom"}, {"c", "Work/Clients", "custom"}, {"o", "Work//Old", "custom"}},
       {{"w", std::nullopt, "Work", 0}, {"o", "w", "Old", 1}, {"c", "w", "Clients", 1}}},
      {"exact match first",
       {{"W", "Work", "custom"}, {"w", "work", "custom"}, {"x", "work/x", "custom"},
        {"X", "WORK/x", "custom"}},
       {{"W", std::nullopt, "Work", 0}, {"w", std::nullopt, "work", 0}, {"x", "w", "x", 1},
        {"X", "W", "x", 1}}},
      {"leading slash", {{"s", "/x", "custom"}}, {{"s", std::nullopt, "/x", 0}}},
      {"skipped level",
       {{"a", "a", "custom"}, {"c", "a/b/c", "custom"}},
       {{"a", std::nullopt, "a", 0}, {"c", "a", "b/c", 1}}},
      {"imap folders",
       {{"t2", "Travel/2024", "custom"}, {"ar", "Archive", "archive"}, {"t", "Travel", "custom"},
        {"r", "INBOX/Receipts", "custom"}, {"i", "INBOX", "inbox"}},
       {{"i", std::nullopt, "Inbox", 0}, {"r", "i", "Receipts", 1},
        {"ar", std::nullopt, "Archive", 0}, {"t", std::nullopt, "Travel", 0},
        {"t2", "t", "2024", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BoxInfo> boxes;
    for (const auto& b : c.boxes) {
      BoxInfo info;
      info.id = b.id;
      info.name = b.name;
      info.leaf = b.name;
      info.role = b.role;
      boxes.push_back(info);
    }
    auto out = projection::arrange("imap", boxes);
    ASSERT_EQ(out.size(), c.want.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto& [id, parent, leaf, depth] = c.want[i];
      EXPECT_EQ(out[i].id, id) << i;
      EXPECT_EQ(out[i].parent, parent) << id;
      EXPECT_EQ(out[i].leaf, leaf) << id;
      EXPECT_EQ(out[i].depth, depth) << id;
    }
  }
  std::vector<BoxInfo> hidden(5);
  const char* roles[] = {"unread", "important", "category", "system", "custom"};
  for (int i = 0; i < 5; ++i) {
    hidden[i].id = hidden[i].name = roles[i];
    hidden[i].role = roles[i];
  }
  for (const auto& b : projection::arrange("imap", hidden))
    EXPECT_EQ(b.hidden, b.role != "custom") << b.role;
}

TEST(StoreCatalog, DisplayNamesAndRoleRanks) {
  struct Case {
    const char* kind;
    const char* id;
    const char* name;
    const char* role;
    const char* want;
  };
  const Case cases[] = {
      {"google", "g:g:l:CATEGORY_PERSONAL", "CATEGORY_PERSONAL", "category", "Primary"},
      {"imap", "g:g:l:CATEGORY_PERSONAL", "CATEGORY_PERSONAL", "category", "CATEGORY_PERSONAL"},
      {"google", "g:g:l:MY_LABEL", "MY_LABEL", "custom", "MY_LABEL"},
      {"google", "g:g:l:MY_LABEL", "MY_LABEL", "system", "My label"},
      {"google", "g:g:l:Label_7", "Receipts", "custom", "Receipts"},
      {"google", "g:g:l:DRAFT", "DRAFT", "drafts", "Drafts"},
      {"imap", "i:box:INBOX", "INBOX", "inbox", "Inbox"},
      {"imap", "i:box:Incoming", "Incoming", "inbox", "Incoming"},
      {"imap", "i:box:inbox", "inbox", "custom", "inbox"},
      {"google", "", "", "system", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(projection::display_name(c.kind, c.id, c.name, c.role), c.want) << c.name << c.role;
  EXPECT_EQ(projection::role_rank("inbox"), 0);
  EXPECT_EQ(projection::role_rank("trash"), 7);
  EXPECT_EQ(projection::role_rank("category"), 11);
  EXPECT_EQ(projection::role_rank("system"), 12);
  EXPECT_EQ(projection::role_rank("Inbox"), 12);
}

TEST(StoreCatalog, CountsComeFromTalliesAndTheSlotIndex) {
  Pages p;
  for (int i = 0; i < 40; ++i) p.thread("t" + std::to_string(i), kNow - i * kOneDay, i % 2);
  p.run("INSERT INTO snoozes VALUES('acct','t3',0,0,'','returned'," + std::to_string(kNow) + ")");
  p.publish();
  auto seen = testing::statements_of(p.s, [&] { ASSERT_TRUE(p.s.read_model().catalog()); });
  ASSERT_FALSE(seen.empty());
  for (const auto& sql : seen)
    EXPECT_EQ(testing::full_scans(p.s, sql), std::vector<std::string>{});
}

}  // namespace catalog_test
}  // namespace orvel_store
