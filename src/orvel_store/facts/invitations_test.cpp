#include "orvel_store/facts/invitations.hpp"

#include <gtest/gtest.h>

#include "orvel_store/facts/mail_facts.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace invitations_test {

using invites::InviteAnswer;

TEST(InviteAnswers, KeptPerOccurrenceWithTheHeldReplyWhileItWaits) {
  testing::StartedProfile p(
      "INSERT INTO accounts VALUES('work','Work','imap','Me',NULL,0,'folders',1);"
      "INSERT INTO submission(id,a,state,due,mid,draft,raw,envelope,sender,name,reply) VALUES"
      "(7,'work','held',0,'m7','{}',x'','{}','me','Me',0),(8,'work','scheduled',0,'m8','{}',x'','{}','me','Me',0),"
      "(9,'work','sent',0,'m9','{}',x'','{}','me','Me',0);");
  auto none = p.s.mail_facts().invite_answer("work", "u", "");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  struct Case {
    const char* name;
    std::string instance;
    std::optional<std::int64_t> held;  // as kept
    std::optional<std::int64_t> read;  // as read back
  } cases[] = {
      {"held reply", "", 7, 7},
      {"scheduled reply", "1700000000000", 8, 8},
      {"reply already sent", "-5", 9, std::nullopt},
      {"no such submission", "42", 99, std::nullopt},
      {"no reply", "43", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InviteAnswer kept{"ACCEPTED", 10, 2, 100, std::nullopt, " Room ", c.held};
    ASSERT_TRUE(p.s.mail_facts().set_invite_answer("work", "u", c.instance, kept));
    auto back = p.s.mail_facts().invite_answer("work", "u", c.instance);
    ASSERT_TRUE(back && *back);
    auto want = kept;
    want.held = c.read;
    EXPECT_EQ(**back, want);
  }
  // A later answer replaces the earlier one of the same occurrence only.
  ASSERT_TRUE(p.s.mail_facts().set_invite_answer("work", "u", "", InviteAnswer{"DECLINED", 20, 3, std::nullopt, 5, "", std::nullopt}));
  for (const auto& [instance, want] : {std::pair<std::string, std::string>{"", "DECLINED"}, {"-5", "ACCEPTED"}}) {
    auto back = p.s.mail_facts().invite_answer("work", "u", instance);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->partstat, want);
  }
  EXPECT_EQ(p.count("SELECT count(*) FROM invite_answer"), 5);
}

TEST(InviteAnswers, AProfileWithoutTheTableHasNone) {
  testing::StartedProfile p("DROP TABLE invite_answer");
  auto none = p.s.mail_facts().invite_answer("work", "u", "");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  EXPECT_FALSE(p.s.mail_facts().set_invite_answer("work", "u", "", InviteAnswer{}));
}

}  // namespace invitations_test
}  // namespace orvel_store
