#include "orvel_store/facts/invitations.hpp"

#include <gtest/gtest.h>

#include "orvel_store/facts/mail_facts.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace invitations_test {

using identity::InviteAnswer;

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
    EXPECT_EQ((*back)->answer, want);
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

TEST(InviteAnswers, AFreshProfileHasTheAnswerColumn) {
  testing::StartedProfile p;
  EXPECT_EQ(p.text("SELECT group_concat(name,',') FROM (SELECT name FROM pragma_table_info('invite_answer') "
                   "ORDER BY cid)"),
            "a,uid,instance,answer,at_ms,sequence,start_ms,end_ms,location,held");
}

TEST(InviteAnswers, AnOlderTableKeepsItsRowsUnderTheAnswerColumn) {
  testing::StartedProfile p(
      "INSERT INTO accounts VALUES('work','Work','imap','Me',NULL,0,'folders',1);"
      "DROP TABLE invite_answer;"
      "CREATE TABLE invite_answer(a TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,uid TEXT NOT NULL,"
      "instance TEXT NOT NULL,partstat TEXT NOT NULL,at_ms INTEGER NOT NULL,sequence INTEGER NOT NULL,"
      "start_ms INTEGER,end_ms INTEGER,location TEXT NOT NULL,held INTEGER,PRIMARY KEY(a,uid,instance));"
      "INSERT INTO invite_answer VALUES('work','u','','TENTATIVE',10,2,100,NULL,'Room',NULL);");
  ASSERT_TRUE(p.s.schema_steps().init_identity_facts());
  EXPECT_EQ(p.count("SELECT count(*) FROM pragma_table_info('invite_answer') WHERE name='partstat'"), 0);
  auto back = p.s.mail_facts().invite_answer("work", "u", "");
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, (InviteAnswer{"TENTATIVE", 10, 2, 100, std::nullopt, "Room", std::nullopt}));
  ASSERT_TRUE(p.s.mail_facts().set_invite_answer("work", "u", "x", InviteAnswer{"ACCEPTED", 1, 1, {}, {}, "", {}}));
  EXPECT_EQ(p.count("SELECT count(*) FROM invite_answer"), 2);
  // Later starts find the column in place and change nothing.
  ASSERT_TRUE(p.s.schema_steps().init_identity_facts());
  EXPECT_EQ(p.count("SELECT count(*) FROM invite_answer"), 2);
}

TEST(InviteAnswers, DiscardingAHeldReplyForgetsItsAnswerAndNothingElse) {
  testing::StartedProfile p(
      "INSERT INTO accounts VALUES('work','Work','imap','Me',NULL,0,'folders',1);"
      "INSERT INTO submission(id,a,state,due,mid,draft,raw,envelope,sender,name,reply) VALUES"
      "(1,'work','held',0,'m1','{}',x'','{}','me','Me',0),(2,'work','scheduled',0,'m2','{}',x'','{}','me','Me',0),"
      "(3,'work','submitting',0,'m3','{}',x'','{}','me','Me',0),(4,'work','accepted',0,'m4','{}',x'','{}','me','Me',0),"
      "(5,'work','rejected',0,'m5','{}',x'','{}','me','Me',0),(6,'work','canceled',0,'m6','{}',x'','{}','me','Me',0);");
  for (std::int64_t id = 1; id <= 7; ++id) {
    ASSERT_TRUE(p.s.mail_facts().set_invite_answer("work", "u" + std::to_string(id), "",
                                                   InviteAnswer{"ACCEPTED", 1, 1, {}, {}, "", id}));
    ASSERT_TRUE(p.c.execute("INSERT INTO draft_cleanup VALUES('work',?1,5,?2)", "e" + std::to_string(id), id));
  }
  struct Case {
    std::int64_t id;
    bool discarded;
    const char* state_after;
  } cases[] = {
      {1, true, "canceled"},   {2, true, "canceled"},  {3, false, "submitting"}, {4, false, "accepted"},
      {5, false, "rejected"},  {6, false, "canceled"}, {7, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = p.s.outbox().discard_held_send(c.id);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.discarded);
    EXPECT_EQ(p.text("SELECT coalesce((SELECT state FROM submission WHERE id=" + std::to_string(c.id) + "),'')"),
              c.state_after);
    const std::string answers = "SELECT count(*) FROM invite_answer WHERE held=" + std::to_string(c.id);
    EXPECT_EQ(p.count(answers), c.discarded ? 0 : 1);
    EXPECT_EQ(p.count("SELECT count(*) FROM draft_cleanup WHERE after_op=" + std::to_string(c.id)),
              c.discarded ? 0 : 1);
    auto read = p.s.mail_facts().invite_answer("work", "u" + std::to_string(c.id), "");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->has_value(), !c.discarded);
  }
}

TEST(InviteAnswers, DiscardingWorksOnAProfileWithoutAnswers) {
  testing::StartedProfile p(
      "INSERT INTO accounts VALUES('work','Work','imap','Me',NULL,0,'folders',1);"
      "INSERT INTO submission(id,a,state,due,mid,draft,raw,envelope,sender,name,reply) VALUES"
      "(1,'work','held',0,'m1','{}',x'','{}','me','Me',0);"
      "DROP TABLE invite_answer;");
  auto r = p.s.outbox().discard_held_send(1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(p.text("SELECT state FROM submission WHERE id=1"), "canceled");
}

}  // namespace invitations_test
}  // namespace orvel_store
