#include <gtest/gtest.h>

#include <string>

#include "orvel_source/records.hpp"
#include "orvel_store/account_keys.hpp"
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
  ASSERT_TRUE(p.s.reserve_credential(a));
  // A handle reserved twice is a failed save before any secret is written.
  EXPECT_FALSE(p.s.reserve_credential(a));
  EXPECT_EQ(p.count("SELECT count(*) FROM pending_credential"), 1);
  ASSERT_TRUE(p.s.add_imap(a, discovery(a.a)));
  EXPECT_EQ(p.count("SELECT count(*) FROM pending_credential"), 0);
  EXPECT_EQ(p.text("SELECT name||'|'||kind||'|'||identity_name||'|'||endpoint||'|'||hue||'|'||filing||'|'||"
                   "archivable FROM accounts WHERE id='work'"),
            "Work mail|imap|Me|me@example.com|180.0|folders|0");
  EXPECT_EQ(p.count("SELECT count(*) FROM collections WHERE a='work'"), 2);
  auto listed = p.s.imap_accounts();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], a);
  // Bit 4 is set on top of the public-only bit and not listed.
  ASSERT_TRUE(p.s.set_receive_only("work"));
  EXPECT_EQ(p.count("SELECT public_only FROM imap_accounts WHERE a='work'"), 5);
  listed = p.s.imap_accounts();
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0], a);
}

TEST(ImapAccountWrites, AFailedAddLeavesNothingButTheReservation) {
  testing::StartedProfile p("INSERT INTO accounts VALUES('work','Old','imap','Me',NULL,0,'folders',1);");
  auto a = record();
  ASSERT_TRUE(p.s.reserve_credential(a));
  EXPECT_FALSE(p.s.add_imap(a, discovery(a.a)));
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
    ASSERT_TRUE(p.s.add_imap(a, discovery(a.a)));
    ASSERT_TRUE(p.s.set_receive_only("work"));
    ASSERT_TRUE(p.s.set_receive_only("work"));
    EXPECT_EQ(p.count("SELECT public_only FROM imap_accounts WHERE a='work'"), c.after);
    // An unknown account changes nothing.
    EXPECT_TRUE(p.s.set_receive_only("nobody"));
  }
}

}  // namespace imap_account_writes_test
}  // namespace orvel_store
