// The stored copies the delivery check looks for: by Message-ID, by entry, by
// subject, with their mailbox roles and recipients. On a real profile file.

#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/reading/stored_messages.hpp"

#include <gtest/gtest.h>

#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_store {
namespace stored_copies_test {

using namespace orvel_store::testing;

struct Profile {
  Profile() : s(profile_with_account(tmp.path(), "a")) {
    for (auto init : {&schema::Steps::init_outbox, &schema::Steps::init_submissions})
      EXPECT_TRUE((s.schema_steps().*init)());
    auto r = s.connection().batch(
        "INSERT INTO accounts VALUES('b','B','imap','Bo',NULL,0,'folders',1);"
        "INSERT INTO collections VALUES('b','b:inbox','inbox','inbox'),('b','b:sent','sent','sent');");
    EXPECT_TRUE(r) << r.error().message();
  }
  void message(const std::string& account, const std::string& id, const std::string& mid, const std::string& subject,
               std::vector<std::string> boxes, std::int64_t at = 1000) {
    orvel_source::MailHeaders h;
    h.mid = mid;
    h.subject = subject;
    h.refs = {"<root@x>", "<mid@x>"};
    auto r = s.intake().ingest_target(
        account, {conversation(id + ":t", subject, at), Change::Entry{entry(id, id + ":t", at, std::move(boxes))},
                  Change::Headers{id, h}});
    ASSERT_TRUE(r) << r.error().message();
  }
  orvel_testing::TempDir tmp;
  Store s;
};

TEST(StoredCopies, LooseMessageId) {
  EXPECT_EQ(identity::mid_key("  <<Ab.C@Host>> \t"), "ab.c@host");
  EXPECT_EQ(identity::mid_key("<>"), "");
}

TEST(StoredCopies, ByMessageIdIgnoresBracketsSpaceAndCase) {
  Profile p;
  p.message("b", "b1", "<Check.One@Host>", "[delivery check 0000000a] plain a-b", {"b:inbox"}, 2000);
  p.message("b", "b2", "check.one@host", "[delivery check 0000000a] plain a-b", {"b:sent"}, 1000);
  p.message("b", "b3", "<other@host>", "other", {"b:inbox"});
  for (const std::string mid : {"check.one@host", " <CHECK.ONE@host> "}) {
    SCOPED_TRACE(mid);
    auto found = p.s.reader_reads().by_mid("b", mid);
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_EQ(found->size(), 2u);
    // Oldest first.
    EXPECT_EQ((*found)[0].id, "b2");
    EXPECT_EQ((*found)[0].roles, (std::vector<std::string>{"sent"}));
    EXPECT_EQ((*found)[1].id, "b1");
    EXPECT_EQ((*found)[1].roles, (std::vector<std::string>{"inbox"}));
    // The References as stored: the list of its ids.
    EXPECT_EQ((*found)[1].refs, R"(["<root@x>","<mid@x>"])");
    EXPECT_EQ((*found)[1].conversation, "b1:t");
  }
  auto none = p.s.reader_reads().by_mid("a", "check.one@host");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(StoredCopies, ByEntryGivesTheStoredMessageId) {
  Profile p;
  p.message("b", "b1", "<Check.One@Host>", "hello", {"b:inbox"});
  auto one = p.s.reader_reads().by_entry("b", "b1");
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_TRUE(*one);
  EXPECT_EQ((*one)->second, "<Check.One@Host>");
  EXPECT_EQ((*one)->first.subject, "hello");
  auto missing = p.s.reader_reads().by_entry("b", "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto roles = p.s.reader_reads().entry_roles("b", "b1");
  ASSERT_TRUE(roles);
  EXPECT_EQ(*roles, (std::vector<std::string>{"inbox"}));
  auto conversation = p.s.reader_reads().entry_conversation("b", "b1");
  ASSERT_TRUE(conversation);
  EXPECT_EQ(*conversation, std::optional<std::string>("b1:t"));
  auto unknown = p.s.reader_reads().entry_conversation("b", "nope");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, std::nullopt);
}

TEST(StoredCopies, BySubjectText) {
  Profile p;
  p.message("b", "b1", "<1@x>", "[delivery check 0000000a] plain a-b", {"b:inbox"});
  p.message("b", "b2", "<2@x>", "Re: [delivery check 0000000a] plain a-b", {"b:inbox"});
  p.message("b", "b3", "<3@x>", "unrelated", {"b:inbox"});
  auto found = p.s.reader_reads().find_by_subject("b", "[delivery check 0000000a] plain a-b");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 2u);
}

}  // namespace stored_copies_test
}  // namespace orvel_store
