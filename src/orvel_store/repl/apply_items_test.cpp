#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_store/repl/steps.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store::repl {
namespace apply_items_test {
namespace {

// A copied IMAP account "a": two collections, two messages in one
// conversation, m2 filed in "a:Old"; m1 has a part without a body (1) and
// one with a body (2).
constexpr std::string_view kRows =
    "INSERT INTO accounts VALUES('a','Work','imap','Me','me@local',0.25,'folders',1);"
    "INSERT INTO collections VALUES('a','a:INBOX','Inbox','inbox'),('a','a:Old','Old','');"
    "INSERT INTO conversations VALUES('a','c1','T',10,'People',0);"
    "INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) VALUES"
    "('a','m1','c1','Ann',10,'',1,0),('a','m2','c1','Ann',20,'',1,0);"
    "INSERT INTO memberships VALUES('a','m1','a:INBOX'),('a','m2','a:Old');"
    "INSERT INTO parts(a,entry,id,mime,size,downloadable,original) VALUES"
    "('a','m1','1','text/plain',2,1,NULL),('a','m1','2','text/plain',2,1,x'6869');";

Catalog lead_catalog() {
  Catalog c;
  c.kind = "imap";
  c.name = "Lead name";
  c.identity_name = "Lead me";
  c.endpoint = "lead@example.org";
  c.hue = 0.5;
  c.filing = "labels";
  c.archivable = false;
  c.collections = {{"a:INBOX", "Inbox", "inbox"}, {"a:New", "New", ""}};
  c.label_colors = {{"a:New", "#000000", "#ffffff"}};
  c.counts = {{"a:INBOX", 40, 2, false, 1700}};
  c.checkpoints = {{"inbox", "77", std::nullopt}};
  return c;
}

struct Follower : testing::StartedProfile {
  Follower() : StartedProfile(kRows) {
    // As on a running engine: the read model on, so every table a message is
    // named in exists and each chunk publishes.
    auto projection = s.enable_projection(0);
    EXPECT_TRUE(projection) << projection.error().message();
  }

  // One chunk in its own transaction, committed when it applied.
  Result<bool> chunk(std::vector<Item> items, Applied& applied) {
    auto tx = Transaction::begin(c);
    EXPECT_TRUE(tx);
    auto got = apply_chunk(c, "a", "me", true, 3, std::move(items), applied);
    if (got) {
      EXPECT_TRUE(tx->commit());
    }
    return got;
  }
  bool chunk(std::vector<Item> items) {
    Applied applied;
    auto got = chunk(std::move(items), applied);
    EXPECT_TRUE(got) << got.error().message();
    return got && *got;
  }
  std::string account() {
    return text(
        "SELECT name||' '||identity_name||' '||coalesce(endpoint,'-')||' '||hue||' '||filing||' '||"
        "archivable FROM accounts WHERE id='a'");
  }
  std::string rows(std::string_view sql) {
    return text("SELECT coalesce(group_concat(r,' '),'-') FROM (" + std::string(sql) + ")");
  }
};

TEST(ApplyItems, ARenameOfAHeldEntryCarriesItsRows) {
  Follower f;
  EXPECT_FALSE(f.chunk({Item::Rebind{"gone", "m9"}, Item::Rebind{"m1", "n1"}}));
  EXPECT_EQ(f.rows("SELECT id AS r FROM entries ORDER BY row_id"), "n1 m2");
  EXPECT_EQ(f.rows("SELECT entry||':'||box AS r FROM memberships ORDER BY entry"),
            "m2:a:Old n1:a:INBOX");
  EXPECT_EQ(f.rows("SELECT entry||':'||id AS r FROM parts ORDER BY id"), "n1:1 n1:2");
}

// The lead renamed m1 and sent the conversation as it now stands, before
// the rename in the chunk: the rename is applied first, so the message
// keeps its row instead of being replaced by a new one.
TEST(ApplyItems, RenamesComeBeforeTheConversationsOfTheirChunk) {
  Follower f;
  const std::int64_t row = f.count("SELECT row_id FROM entries WHERE id='m1'");
  Conversation c1;
  c1.title = "T";
  c1.last_ms = 20;
  c1.category = "People";
  for (const auto& [id, order] : {std::pair{"n1", row}, std::pair{"m2", row + 1}}) {
    Entry e;
    e.id = id;
    e.order = order;
    e.author = "Ann";
    e.unread = true;
    c1.entries.push_back(e);
  }
  c1.entries[0].date_ms = 10;
  c1.entries[0].boxes = {"a:INBOX"};
  c1.entries[1].date_ms = 20;
  c1.entries[1].boxes = {"a:Old"};
  Applied applied;
  auto got = f.chunk({Item::Conversation{"c1", c1}, Item::Rebind{"m1", "n1"}}, applied);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(applied.conversations, std::vector<std::string>{"c1"});
  EXPECT_EQ(f.rows("SELECT id AS r FROM entries ORDER BY row_id"), "n1 m2");
  EXPECT_EQ(f.count("SELECT row_id FROM entries WHERE id='n1'"), row);
}

TEST(ApplyItems, ACatalogReplacesTheAccountsRows) {
  Follower f;
  f.run(
      "INSERT INTO label_color VALUES('a','a:Old','#111111','#222222');"
      "INSERT INTO inventory_estimate VALUES('a',9);");
  Applied applied;
  auto got = f.chunk({Item::Catalog{lead_catalog()}}, applied);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got);
  EXPECT_TRUE(applied.catalog);
  EXPECT_EQ(f.account(), "Lead name Lead me lead@example.org 0.5 labels 0");
  // The dropped collection goes with its memberships.
  EXPECT_EQ(f.rows("SELECT id||'='||name AS r FROM collections ORDER BY id"),
            "a:INBOX=Inbox a:New=New");
  EXPECT_EQ(f.rows("SELECT entry||':'||box AS r FROM memberships ORDER BY entry"), "m1:a:INBOX");
  EXPECT_EQ(f.rows("SELECT id||bg||fg AS r FROM label_color"), "a:New#000000#ffffff");
  EXPECT_EQ(f.rows("SELECT box||' '||total||' '||unread||' '||conversations||' '||at_ms AS r FROM "
                   "provider_count"),
            "a:INBOX 40 2 0 1700");
  EXPECT_EQ(f.rows("SELECT stream||' '||checkpoint||' '||coalesce(continuation,'-') AS r FROM "
                   "peer_checkpoint"),
            "inbox 77 -");
  // No estimate in the catalog: none kept.
  EXPECT_EQ(f.count("SELECT count(*) FROM inventory_estimate"), 0);
  EXPECT_EQ(f.text("SELECT data FROM peer_catalog WHERE a='a'"), *json(lead_catalog()));

  // The same catalog again is known by its text: what changed here since stays.
  f.run("UPDATE accounts SET name='Local'");
  EXPECT_TRUE(f.chunk({Item::Catalog{lead_catalog()}}));
  EXPECT_EQ(f.text("SELECT name FROM accounts"), "Local");

  Catalog counted = lead_catalog();
  counted.estimate = 1234;
  counted.retired = {"a:New"};
  EXPECT_TRUE(f.chunk({Item::Catalog{counted}}));
  EXPECT_EQ(f.text("SELECT name FROM accounts"), "Lead name");
  EXPECT_EQ(f.count("SELECT messages FROM inventory_estimate WHERE a='a'"), 1234);
  EXPECT_EQ(f.rows("SELECT id AS r FROM retired_google_label"), "a:New");
}

TEST(ApplyItems, AnAccountSignedInHereKeepsItsIdentity) {
  Follower f;
  f.run(
      "INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps) "
      "VALUES('a','h',993,'implicit','u','c',0,'')");
  EXPECT_TRUE(f.chunk({Item::Catalog{lead_catalog()}}));
  EXPECT_EQ(f.account(), "Lead name Me me@local 0.5 labels 0");
}

TEST(ApplyItems, AnotherKindOfAccountFailsTheChunk) {
  Follower f;
  Catalog other = lead_catalog();
  other.kind = "gmail";
  const std::string before = f.account();
  Applied applied;
  auto got = f.chunk({Item::Catalog{other}}, applied);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "account kind changed");
  EXPECT_EQ(f.account(), before);
  EXPECT_EQ(f.text("SELECT kind FROM accounts"), "imap");
  EXPECT_EQ(f.count("SELECT count(*) FROM peer_catalog"), 0);
}

TEST(ApplyItems, SettingRowsAndDraftsAreRefused) {
  for (Item item : {Item{Item::Value{}}, Item{Item::Draft{}}}) {
    Follower f;
    Applied applied;
    auto got = f.chunk({std::move(item)}, applied);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "unsupported feed item");
  }
}

Item body(std::string part, std::size_t original,
          std::optional<std::string> readable = std::nullopt, std::string entry = "m1") {
  Item::Body b{std::move(entry), std::move(part), {}, std::move(readable)};
  b.original.data.assign(original, 'o');
  return b;
}

// A body goes only into a held part without one, and only while it fits the
// cache; the bodies before it in the chunk count.
TEST(ApplyItems, BodiesFillOnlyEmptyPartsWithinTheCache) {
  struct Case {
    const char* what;
    std::int64_t cached;
    std::vector<Item> bodies;
    std::string stored;  // the parts' body sizes afterwards, "-" for none
  };
  const Case cases[] = {
      {"an empty part", 0, {body("1", 5, "text")}, "1:5+4 2:2"},
      {"a part that has one", 0, {body("2", 5)}, "1:- 2:2"},
      {"a part the follower does not hold",
       0,
       {body("9", 5), body("1", 3, std::nullopt, "m9")},
       "1:- 2:2"},
      {"no bytes", 0, {body("1", 0)}, "1:0 2:2"},
      {"room for it", 536'000'000, {body("1", 800'000)}, "1:800000 2:2"},
      {"no room for it", 536'000'000, {body("1", 900'000)}, "1:- 2:2"},
      {"more than one body may hold", 0, {body("1", 16'777'216, "x")}, "1:- 2:2"},
      {"the largest body", 0, {body("1", 16'777'215, "x")}, "1:16777215+1 2:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Follower f;
    f.run("UPDATE body_cache_bytes SET bytes=" + std::to_string(c.cached));
    EXPECT_FALSE(f.chunk(c.bodies));
    EXPECT_EQ(
        f.rows("SELECT id||':'||coalesce(length(original)||coalesce('+'||length(readable),''),'-') "
               "AS r "
               "FROM parts ORDER BY id"),
        c.stored);
  }
  // Two bodies of which only the first fits.
  Follower f;
  f.run(
      "INSERT INTO parts(a,entry,id,mime,size,downloadable) VALUES('a','m2','1','text/plain',1,1);"
      "UPDATE body_cache_bytes SET bytes=536000000");
  EXPECT_FALSE(f.chunk({body("1", 800'000), body("1", 800'000, std::nullopt, "m2")}));
  EXPECT_EQ(f.rows("SELECT entry||':'||coalesce(length(original),'-') AS r FROM parts WHERE id='1' "
                   "ORDER BY entry"),
            "m1:800000 m2:-");
  EXPECT_EQ(f.count("SELECT bytes FROM body_cache_bytes"), 536'800'000);
}

}  // namespace
}  // namespace apply_items_test
}  // namespace orvel_store::repl
