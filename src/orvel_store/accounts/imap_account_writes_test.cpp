#include <gtest/gtest.h>

#include <string>

#include "orvel_source/records.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/account_keys.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace imap_account_writes_test {

imap::ImapAccount record(std::string id = "work") {
  imap::ImapAccount a;
  a.a = std::move(id);
  a.name = "Work mail";
  a.host = "imap.example.com";
  a.port = 993;
  a.tls = "implicit";
  a.username = "me@example.com";
  a.credential = "0f8e2b7a-1c3d-4e5f-8a9b-" + a.a.substr(0, 4) + "2e3f4a5b";
  a.server_caps = "IMAP4rev1 IDLE";
  return a;
}

orvel_source::Discovery discovery(const std::string& id) {
  orvel_source::Discovery d;
  d.account = id;
  d.name = "Work mail";
  d.kind = "imap";
  d.identity = {"Me", std::string("me@example.com")};
  d.collections = {{"INBOX", "Inbox", orvel_source::CollectionRole::Inbox},
                   {"Sent", "Sent", orvel_source::CollectionRole::Sent}};
  return d;
}

TEST(ImapAccountWrites, AddingRegistersTheAccountAndConsumesItsReservation) {
  testing::StartedProfile p;
  auto a = record();
  a.imap_public_only = true;
  ASSERT_TRUE(p.s.account_book().reserve_credential(a));
  // A handle reserved twice is a failed save before any secret is written.
  EXPECT_FALSE(p.s.account_book().reserve_credential(a));
  EXPECT_EQ(p.count("SELECT count(*) FROM pending_credential"), 1);
  ASSERT_TRUE(p.s.account_book().add_imap(a, discovery(a.a)));
  EXPECT_EQ(p.count("SELECT count(*) FROM pending_credential"), 0);
  EXPECT_EQ(p.text("SELECT name||'|'||kind||'|'||identity_name||'|'||endpoint||'|'||hue||'|'||filing||'|'||"
                   "archivable FROM accounts WHERE id='work'"),
            "Work mail|imap|Me|me@example.com|180.0|folders|0");
  EXPECT_EQ(p.count("SELECT count(*) FROM collections WHERE a='work'"), 2);
  auto listed = p.s.account_book().imap_accounts();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], a);
  // Bit 4 is set on top of the public-only bit and not listed.
  ASSERT_TRUE(p.s.account_book().set_receive_only("work"));
  EXPECT_EQ(p.count("SELECT public_only FROM imap_accounts WHERE a='work'"), 5);
  listed = p.s.account_book().imap_accounts();
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0], a);
}

TEST(ImapAccountWrites, AFailedAddLeavesNothingButTheReservation) {
  testing::StartedProfile p("INSERT INTO accounts VALUES('work','Old','imap','Me',NULL,0,'folders',1);");
  auto a = record();
  ASSERT_TRUE(p.s.account_book().reserve_credential(a));
  EXPECT_FALSE(p.s.account_book().add_imap(a, discovery(a.a)));
  EXPECT_EQ(p.count("SELECT count(*) FROM pending_credential"), 1);
  EXPECT_EQ(p.count("SELECT count(*) FROM imap_accounts"), 0);
  EXPECT_EQ(p.count("SELECT count(*) FROM collections WHERE a='work'"), 0);
  EXPECT_EQ(p.text("SELECT name FROM accounts WHERE id='work'"), "Old");
}

TEST(ImapAccountWrites, ReceiveOnlyKeepsTheOtherBits) {
  struct Case {
    const char* name;
    bool public_only;
    std::int64_t after;
  };
  for (const Case& c : {Case{"an ordinary account", false, 4}, Case{"a public-only account", true, 5}}) {
    SCOPED_TRACE(c.name);
    testing::StartedProfile p;
    auto a = record();
    a.imap_public_only = c.public_only;
    ASSERT_TRUE(p.s.account_book().add_imap(a, discovery(a.a)));
    ASSERT_TRUE(p.s.account_book().set_receive_only("work"));
    ASSERT_TRUE(p.s.account_book().set_receive_only("work"));
    EXPECT_EQ(p.count("SELECT public_only FROM imap_accounts WHERE a='work'"), c.after);
    // An unknown account changes nothing.
    EXPECT_TRUE(p.s.account_book().set_receive_only("nobody"));
  }
}

std::string hex(const std::array<std::uint8_t, 32>& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TEST(ImapAccountWrites, TheMailboxDigestIgnoresTrailingDotsAndTheHostsLetterCase) {
  const std::string want = "e68c051da4e5eeba338cb058f38b93b755b4314a6ce624424618378e854ead88";
  for (std::string_view host : {"imap.example.com", "IMAP.Example.COM", "imap.example.com.", "imap.example.com.."})
    EXPECT_EQ(hex(imap::mailbox_digest(host, 993, "Me@Example.com")), want) << host;
  // The user name and the port are taken as they are.
  EXPECT_NE(hex(imap::mailbox_digest("imap.example.com", 993, "me@example.com")), want);
  EXPECT_NE(hex(imap::mailbox_digest("imap.example.com", 143, "Me@Example.com")), want);
}

// A copy of the account received from another computer: its account row
// and collections, and the peer's catalog of it.
std::string copied(std::string_view kind, std::string_view digest) {
  return "CREATE TABLE IF NOT EXISTS repl_import(a TEXT PRIMARY KEY,seed TEXT) WITHOUT ROWID;"
         "INSERT INTO accounts VALUES('work','Copied','imap','Peer',NULL,0,'folders',1);"
         "INSERT INTO collections VALUES('work','work:Archive','Archive','archive');"
         "INSERT INTO peer_catalog VALUES('work','{\"kind\":\"" +
         std::string(kind) + "\"" + std::string(digest) + "}');";
}

std::string digest_member(std::string_view host, std::string_view user) {
  auto d = imap::mailbox_digest(host, 993, user);
  std::string out = ",\"imap_mailbox\":[";
  for (std::size_t i = 0; i < d.size(); ++i) out += (i ? "," : "") + std::to_string(d[i]);
  return out + "]";
}

TEST(ImapAccountWrites, AddingAdoptsACopyOfTheSameMailbox) {
  struct Case {
    const char* name;
    std::string setup;
    bool adopted;
  };
  const std::vector<Case> cases = {
      {"the same mailbox", copied("imap", digest_member("IMAP.example.com.", "me@example.com")), true},
      {"another user", copied("imap", digest_member("imap.example.com", "you@example.com")), false},
      {"no digest", copied("imap", ""), false},
      {"a null digest", copied("imap", ",\"imap_mailbox\":null"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StartedProfile p;
    p.run(c.setup);
    auto a = record();
    ASSERT_TRUE(p.s.account_book().reserve_credential(a));
    auto added = p.s.account_book().add_imap(a, discovery(a.a));
    EXPECT_EQ(static_cast<bool>(added), c.adopted);
    EXPECT_EQ(p.count("SELECT count(*) FROM imap_accounts"), c.adopted ? 1 : 0);
    EXPECT_EQ(p.count("SELECT count(*) FROM pending_credential"), c.adopted ? 0 : 1);
    // The copy keeps its own account row and collections.
    EXPECT_EQ(p.text("SELECT name FROM accounts WHERE id='work'"), "Copied");
    EXPECT_EQ(p.count("SELECT count(*) FROM collections WHERE a='work'"), 1);
  }
}

TEST(ImapAccountWrites, AnUnreadableCatalogFailsTheAdd) {
  testing::StartedProfile p;
  p.run("CREATE TABLE IF NOT EXISTS repl_import(a TEXT PRIMARY KEY,seed TEXT) WITHOUT ROWID;"
        "INSERT INTO accounts VALUES('work','Copied','imap','Peer',NULL,0,'folders',1);"
        "INSERT INTO peer_catalog VALUES('work','{\"kind\":\"imap\",\"imap_mailbox\":[1,2]}');");
  auto a = record();
  EXPECT_FALSE(p.s.account_book().add_imap(a, discovery(a.a)));
  EXPECT_EQ(p.count("SELECT count(*) FROM imap_accounts"), 0);
}

}  // namespace imap_account_writes_test
}  // namespace orvel_store
