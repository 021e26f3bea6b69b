#include "orvel_store/reading/stored_messages.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace stored_messages_test {

using identity::StoredByMid;
using testing::StartedProfile;

// Account "a" (me@work.example, also sending as alias@work.example through
// its IMAP login) with a few received and sent messages.
constexpr std::string_view kRows = R"sql(
INSERT INTO accounts VALUES('a','Work','imap','Me','me@work.example',0.1,'folders',1);
INSERT INTO accounts VALUES('b','Home','imap','Me',NULL,0.1,'folders',1);
INSERT INTO collections VALUES('a','a:inbox','INBOX','inbox'),('a','a:sent','Sent','sent'),
  ('a','a:all','All','all');
INSERT INTO conversations VALUES('a','c1','Check',1000,'p',0),('a','c2','Other',1000,'p',0),
  ('b','c1','Check',1000,'p',0);
INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) VALUES
  ('a','m1','c1','Ann','ann@x.example',3000,'p',1,0),
  ('a','m2','c1','Bob',NULL,1000,'p',0,1),
  ('a','m3','c2','Me','ME@work.example',2000,'p',0,0),
  ('a','bare','c2','Cat','cat@x.example',4000,'p',0,0),
  ('a','m4','c2','Dee','dee@x.example',5000,'p',0,0),
  ('a','m5','c2','Eve','eve@x.example',6000,'p',0,0),
  ('b','m1','c1','Ann','ann@x.example',3000,'p',0,0);
INSERT INTO memberships VALUES('a','m1','a:inbox'),('a','m1','a:all'),('a','m3','a:sent');
INSERT INTO recipients VALUES('a','m1','to',1,'Second',NULL),('a','m1','to',0,'Me','me@work.example'),
  ('a','m1','cc',0,'Cat','cat@x.example'),('a','m4','cc',0,'Me','me@work.example'),
  ('a','m5','to',0,'Me','me@work.example');
INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject,delivery_addresses) VALUES
  ('a','m1','<Check.1@X.example>','<r@x>','[]','Check 42 one','["me@work.example"]'),
  ('a','m2','check.1@x.example','','[]','check 42 two','[]'),
  ('a','m3','<check.1@x.example>','<m1@x>','[]','Check 42 three','["me@work.example"]'),
  ('a','m4','<m4@x>','','[]','Other','not json'),
  ('a','m5','<m5@x>','','[]','Other','["alias@work.example"]'),
  ('b','m1','<check.1@x.example>','','[]','Check 42 one','[]');
)sql";

std::vector<std::string> ids(const std::vector<StoredByMid>& found) {
  std::vector<std::string> out;
  for (const auto& f : found) out.push_back(f.id);
  return out;
}

TEST(StoredMessages, ByMidComparesWithoutBracketsBlanksOrAsciiCase) {
  StartedProfile p(kRows);
  struct Case {
    const char* name;
    std::string mid;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"as stored", "<check.1@x.example>", {"m2", "m3", "m1"}},
      {"blanks, brackets and capitals", "  <<CHECK.1@x.EXAMPLE>> ", {"m2", "m3", "m1"}},
      {"bare", "check.1@x.example", {"m2", "m3", "m1"}},
      {"reversed brackets stay", ">check.1@x.example<", {}},
      {"another id", "<m9@x>", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = p.s.reader_reads().by_mid("a", c.mid);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(ids(*found), c.want);
  }
}

TEST(StoredMessages, ByMidDoesNotFoldCapitalsBeyondAscii) {
  StartedProfile p(kRows);
  p.run("UPDATE compose_headers SET mid='<\xc3\xa9t\xc3\xa9@x>' WHERE a='a' AND entry='m4'");
  auto same = p.s.reader_reads().by_mid("a", "\xc3\xa9t\xc3\xa9@x");
  ASSERT_TRUE(same);
  EXPECT_EQ(ids(*same), std::vector<std::string>{"m4"});
  auto capital = p.s.reader_reads().by_mid("a", "\xc3\x89t\xc3\xa9@x");
  ASSERT_TRUE(capital);
  EXPECT_TRUE(capital->empty());
}

TEST(StoredMessages, RecordsCarryRecipientsRolesAndHeaders) {
  StartedProfile p(kRows);
  auto found = p.s.reader_reads().by_mid("a", "check.1@x.example");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 3u);
  const StoredByMid& m1 = found->at(2);
  EXPECT_EQ(m1.conversation, "c1");
  EXPECT_EQ(m1.author, "Ann");
  EXPECT_EQ(m1.endpoint, "ann@x.example");
  using To = std::vector<std::pair<std::string, std::optional<std::string>>>;
  EXPECT_EQ(m1.to, (To{{"Me", "me@work.example"}, {"Second", std::nullopt}}));
  auto roles = m1.roles;
  std::sort(roles.begin(), roles.end());
  EXPECT_EQ(roles, (std::vector<std::string>{"all", "inbox"}));
  EXPECT_EQ(m1.refs, "<r@x>");
  EXPECT_EQ(m1.subject, "Check 42 one");
  const StoredByMid& m2 = found->at(0);
  EXPECT_EQ(m2.endpoint, std::nullopt);
  EXPECT_TRUE(m2.to.empty());
  EXPECT_TRUE(m2.roles.empty());
  StoredByMid copy = m1;
  EXPECT_EQ(copy, m1);
}

TEST(StoredMessages, ByEntryGivesTheStoredMessageIdAndCopesWithoutHeaders) {
  StartedProfile p(kRows);
  auto m3 = p.s.reader_reads().by_entry("a", "m3");
  ASSERT_TRUE(m3) << m3.error().message();
  ASSERT_TRUE(*m3);
  EXPECT_EQ((*m3)->first.id, "m3");
  EXPECT_EQ((*m3)->first.roles, std::vector<std::string>{"sent"});
  EXPECT_EQ((*m3)->first.refs, "<m1@x>");
  EXPECT_EQ((*m3)->second, "<check.1@x.example>");

  auto bare = p.s.reader_reads().by_entry("a", "bare");
  ASSERT_TRUE(bare);
  ASSERT_TRUE(*bare);
  EXPECT_EQ((*bare)->first.refs, "");
  EXPECT_EQ((*bare)->first.subject, "");
  EXPECT_EQ((*bare)->second, "");
  auto by_mid = p.s.reader_reads().by_mid("a", "");
  ASSERT_TRUE(by_mid);
  EXPECT_TRUE(by_mid->empty());

  auto none = p.s.reader_reads().by_entry("a", "unknown");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(StoredMessages, FindBySubjectIsCaseSensitiveAndOldestFirst) {
  StartedProfile p(kRows);
  auto found = p.s.reader_reads().find_by_subject("a", "Check 42");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ(std::get<0>(found->at(0)), "m3");
  EXPECT_EQ(std::get<0>(found->at(1)), "m1");
  EXPECT_EQ(std::get<1>(found->at(1)), "c1");
  EXPECT_EQ(std::get<2>(found->at(1)), "ann@x.example");
  EXPECT_EQ(std::get<3>(found->at(1)), "<Check.1@X.example>");
  EXPECT_EQ(std::get<4>(found->at(1)), "<r@x>");
  EXPECT_EQ(std::get<5>(found->at(1)), "Check 42 one");
  // An empty text finds every message with stored headers; "bare" has none.
  auto all = p.s.reader_reads().find_by_subject("a", "");
  ASSERT_TRUE(all);
  std::vector<std::string> order;
  for (const auto& row : *all) order.push_back(std::get<0>(row));
  EXPECT_EQ(order, (std::vector<std::string>{"m2", "m3", "m1", "m4", "m5"}));
}

TEST(StoredMessages, EntryRolesFlagsAndConversation) {
  StartedProfile p(kRows);
  auto roles = p.s.reader_reads().entry_roles("a", "m3");
  ASSERT_TRUE(roles);
  EXPECT_EQ(*roles, std::vector<std::string>{"sent"});
  auto none = p.s.reader_reads().entry_roles("a", "m2");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto m1 = p.s.reader_reads().entry_flags("a", "m1");
  ASSERT_TRUE(m1);
  EXPECT_EQ(*m1, std::pair(true, false));
  auto m2 = p.s.reader_reads().entry_flags("a", "m2");
  ASSERT_TRUE(m2);
  EXPECT_EQ(*m2, std::pair(false, true));
  auto unknown = p.s.reader_reads().entry_flags("a", "unknown");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), no_row_error().message());

  auto conv = p.s.reader_reads().entry_conversation("a", "m4");
  ASSERT_TRUE(conv);
  EXPECT_EQ(*conv, "c2");
  auto gone = p.s.reader_reads().entry_conversation("a", "unknown");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, std::nullopt);
}

TEST(StoredMessages, ArrivedAtPicksTheOwnAddressTheMessageCameTo) {
  StartedProfile p(kRows);
  p.run("INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
        "VALUES('a','imap.work.example',993,'implicit','alias@work.example',NULL,'h-1',0,'')");
  struct Case {
    const char* name;
    const char* entry;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      // Delivered to the account's own address, also named in To.
      {"delivery and to", "m1", "me@work.example"},
      // Sent from an own address, whatever its case.
      {"own message", "m3", std::nullopt},
      // Unreadable delivery list: the Cc recipient still counts.
      {"unreadable delivery list", "m4", "me@work.example"},
      // Delivered to the login address, which is not the account's address.
      {"other own address", "m5", "alias@work.example"},
      {"no recipients", "bare", std::nullopt},
      {"unknown message", "unknown", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto at = p.s.reader_reads().arrived_at("a", c.entry);
    ASSERT_TRUE(at) << at.error().message();
    EXPECT_EQ(*at, c.want);
  }
  // An account without an address and no other own address: nowhere.
  auto b = p.s.reader_reads().arrived_at("b", "m1");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*b, std::nullopt);
}

TEST(StoredMessages, ArrivedAtWithTakesTheGivenAddresses) {
  StartedProfile p(kRows);
  const std::vector<std::string> own = {"cat@x.example"};
  auto cc = p.s.reader_reads().arrived_at_with("a", "m1", own, std::nullopt);
  ASSERT_TRUE(cc);
  EXPECT_EQ(*cc, "cat@x.example");
  auto none = p.s.reader_reads().arrived_at_with("a", "m1", {}, std::string("me@work.example"));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

TEST(StoredMessages, AFailingStatementIsTheFailure) {
  StartedProfile p(kRows);
  p.run("DROP TABLE compose_headers");
  EXPECT_FALSE(p.s.reader_reads().by_mid("a", "x"));
  EXPECT_FALSE(p.s.reader_reads().by_entry("a", "m1"));
  EXPECT_FALSE(p.s.reader_reads().arrived_at("a", "m1"));
}

}  // namespace stored_messages_test
}  // namespace orvel_store
