#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace known_test {

using testing::conversation;
using testing::entry;
using Row = accounts::AccountBook::KnownRow;

// IMAP account "acct" with folders A and B: a message kept in both, a Gmail
// message in both (two stored locations), a sent copy, and account "other"
// with a message of its own.
struct Known : testing::StartedProfile {
  explicit Known(std::string_view caps)
      : StartedProfile(
            "INSERT INTO accounts VALUES('acct','Work','imap','Me',NULL,0,'folders',1),"
            "('other','Home','imap','Me',NULL,0,'folders',1);"
            "INSERT INTO collections VALUES('acct','acct:box:A','A','custom'),('acct','acct:box:B','B','custom'),"
            "('other','other:box:A','A','custom');") {
    run("INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
        "VALUES('acct','imap.example.com',993,'implicit','me',NULL,'cred-1',0,'" +
        std::string(caps) + "')");
    add("acct", "acct:box:A:7:1", {"acct:box:A", "acct:box:B"}, true, false);
    add("acct", "acct:gm:4242", {"acct:box:A", "acct:box:B"}, false, true);
    add("acct", "acct:out:1", {"acct:box:B"}, false, false);
    add("other", "other:box:A:3:1", {"other:box:A"}, true, true);
    locate("acct:box:A:7:2", "acct:gm:4242", "acct:box:A");
    locate("acct:box:B:9:4", "acct:gm:4242", "acct:box:B");
  }

  void add(const std::string& a, const std::string& id, std::vector<std::string> boxes, bool unread, bool starred) {
    auto e = entry(id, "c-" + id, 1000, std::move(boxes));
    e.unread = unread;
    e.starred = starred;
    auto r = s.intake().ingest_target(
        a, {conversation("c-" + id, "Hello", 1000), orvel_source::Change::Entry{e}});
    ASSERT_TRUE(r) << r.error().message();
  }
  void locate(const std::string& location, const std::string& id, const std::string& folder) {
    auto l = c.execute("INSERT INTO imap_location VALUES('acct',?1,?2,?3)", location, id, folder);
    ASSERT_TRUE(l) << l.error().message();
  }
  // The rows, each group sorted where the profile asks for no order: the
  // memberships, then the stored locations.
  std::vector<Row> known(std::string_view account) {
    auto rows = s.account_book().known(account);
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return {};
    auto first_location = std::find_if(rows->begin(), rows->end(), [](const Row& r) { return std::get<4>(r); });
    EXPECT_TRUE(std::all_of(first_location, rows->end(), [](const Row& r) { return std::get<4>(r).has_value(); }));
    std::sort(rows->begin(), first_location);
    std::sort(first_location, rows->end());
    return *rows;
  }
};

// In sorted order.
const Row kPlainA{"acct:box:A", "acct:box:A:7:1", true, false, std::nullopt};
const Row kGmailA{"acct:box:A", "acct:gm:4242", false, true, std::nullopt};
const Row kPlainB{"acct:box:B", "acct:box:A:7:1", true, false, std::nullopt};
const Row kGmailB{"acct:box:B", "acct:gm:4242", false, true, std::nullopt};
const Row kLocatedA{"acct:box:A", "acct:box:A:7:2", false, true, "acct:gm:4242"};
const Row kLocatedB{"acct:box:B", "acct:box:B:9:4", false, true, "acct:gm:4242"};

TEST(Known, MembershipsAndOnGmailsServerTheLocations) {
  struct Case {
    const char* name;
    std::string caps;
    std::vector<Row> want;
  };
  const std::vector<Case> cases = {
      {"another server", "IMAP4rev1 UIDPLUS", {kPlainA, kGmailA, kPlainB, kGmailB}},
      {"Gmail's server", "IMAP4rev1 X-GM-EXT-1 UIDPLUS", {kPlainA, kPlainB, kLocatedA, kLocatedB}},
      {"Gmail's word in small letters", "x-gm-ext-1", {kPlainA, kPlainB, kLocatedA, kLocatedB}},
      // Only the whole word counts.
      {"a longer word", "IMAP4rev1 X-GM-EXT-12", {kPlainA, kGmailA, kPlainB, kGmailB}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Known p(k.caps);
    EXPECT_EQ(p.known("acct"), k.want);
  }
}

TEST(Known, FlagsAreReadFromTheEntryWhenAsked) {
  Known p("X-GM-EXT-1");
  p.run("UPDATE entries SET unread=1,starred=0 WHERE id='acct:gm:4242'");
  p.run("UPDATE entries SET unread=0,starred=1 WHERE id='acct:box:A:7:1'");
  const std::vector<Row> want = {{"acct:box:A", "acct:box:A:7:1", false, true, std::nullopt},
                                 {"acct:box:B", "acct:box:A:7:1", false, true, std::nullopt},
                                 {"acct:box:A", "acct:box:A:7:2", true, false, "acct:gm:4242"},
                                 {"acct:box:B", "acct:box:B:9:4", true, false, "acct:gm:4242"}};
  EXPECT_EQ(p.known("acct"), want);
}

TEST(Known, OnAProfileWithCopiesTheyComeInTheirComputersOrder) {
  Known p("IMAP4rev1");
  p.run("CREATE TABLE IF NOT EXISTS repl_import(a TEXT PRIMARY KEY,seed TEXT) WITHOUT ROWID;"
        "INSERT INTO peer_entry_order VALUES('acct','acct:gm:4242',0);");
  // The copy by its ordinal, the others by when they were stored; each
  // message's mailboxes by id.
  auto rows = p.s.account_book().known("acct");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, (std::vector<Row>{kGmailA, kGmailB, kPlainA, kPlainB}));
  p.run("UPDATE peer_entry_order SET ordinal=9");
  rows = p.s.account_book().known("acct");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, (std::vector<Row>{kPlainA, kPlainB, kGmailA, kGmailB}));
}

TEST(Known, EntriesAreLeftOutInAnyLetterCase) {
  // As LIKE matches: ":OUT:" is a sent copy's mark, ":Gm:" a Gmail entry's.
  // In sorted order.
  const Row kGmailUpper{"acct:box:A", "acct:Gm:77", false, false, std::nullopt};
  struct Case {
    const char* name;
    const char* caps;
    bool copies;
    std::vector<Row> want;
  };
  const Case cases[] = {
      {"another server", "IMAP4rev1", false, {kGmailUpper, kPlainA, kGmailA, kPlainB, kGmailB}},
      {"Gmail's server", "X-GM-EXT-1", false, {kPlainA, kPlainB, kLocatedA, kLocatedB}},
      {"another server, with copies", "IMAP4rev1", true, {kGmailUpper, kPlainA, kGmailA, kPlainB, kGmailB}},
      {"Gmail's server, with copies", "X-GM-EXT-1", true, {kPlainA, kPlainB, kLocatedA, kLocatedB}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Known p(c.caps);
    p.add("acct", "acct:OUT:2", {"acct:box:A"}, true, true);
    p.add("acct", "acct:Gm:77", {"acct:box:A"}, false, false);
    if (c.copies) p.run("CREATE TABLE IF NOT EXISTS repl_import(a TEXT PRIMARY KEY,seed TEXT) WITHOUT ROWID");
    EXPECT_EQ(p.known("acct"), c.want);
  }
}

TEST(Known, OtherAccountsAndUnknownOnesHoldOnlyTheirOwn) {
  Known p("X-GM-EXT-1");
  // "other" has no IMAP row: it is not taken for Gmail's.
  EXPECT_EQ(p.known("other"), (std::vector<Row>{{"other:box:A", "other:box:A:3:1", true, true, std::nullopt}}));
  EXPECT_TRUE(p.known("nobody").empty());
}

TEST(Known, AFailedReadIsTheStoresError) {
  Known p("X-GM-EXT-1");
  p.run("DROP TABLE imap_location");
  EXPECT_FALSE(p.s.account_book().known("acct"));
}

}  // namespace known_test
}  // namespace orvel_store
