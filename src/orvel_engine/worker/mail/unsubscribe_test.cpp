#include "orvel_engine/worker/jobs/unsubscribe.hpp"

#include <gtest/gtest.h>

#include "orvel_engine/worker/mail/job_rig.hpp"
#include "orvel_store/facts/mail_facts.hpp"

namespace orvel_engine::worker {
namespace unsubscribe_test {

namespace cmd = orvel_api::command;
using drafts_testing::answered_as;
using drafts_testing::fault_of;
using orvel_api::answer::Answer;
using orvel_api::reader::UnsubscribeHow;

constexpr std::uint32_t kSeed = 20261222;

// Messages of a list in one conversation, each with its List-Unsubscribe header.
struct Rig : job_rig::JobRig {
  Rig() : JobRig(kSeed) {
    const std::string& a = account;
    std::string sql = "INSERT INTO conversations VALUES('" + a + "','c-list','News',1,'p',0);";
    auto message = [&](const std::string& id, const char* unsub, int post) {
      sql += "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) VALUES('" + a +
             "','" + id + "','c-list','News','news@list.example',1,'p',0,0);";
      sql += "INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject,unsub,unsub_post) VALUES('" + a + "','" +
             id + "','<" + id + "@x>','[]','[]','News'," + (unsub ? "'" + std::string(unsub) + "'" : "NULL") + "," +
             std::to_string(post) + ");";
    };
    message("two-mail", "<mailto:leave@list.example>, <mailto:second@list.example?subject=no>", 0);
    message("with-subject", "<mailto:leave@list.example?subject=stop%20it&body=bye>", 0);
    message("web-only", "<https://list.example/u>", 0);
    message("one-click", "<https://list.example/u>", 1);
    message("none", nullptr, 0);
    run(sql);
  }
  void may_send() {
    run("INSERT OR IGNORE INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
        "VALUES('" + account + "','imap.work.example',993,'tls','me',NULL,'ci',0,'IMAP4rev1')");
    run("INSERT OR IGNORE INTO smtp_settings VALUES('" + account + "','smtp.work.example',465,0,'me','cs','Sent',0)");
  }
  cmd::Command unsubscribe(const std::string& message, UnsubscribeHow how) {
    return cmd::Command(cmd::Unsubscribe{{account, "c-list"}, message, how});
  }
};

TEST(Unsubscribe, ByMailHoldsAMessageToTheFirstTarget) {
  Rig r;
  ASSERT_TRUE(r.rt);
  // An account that cannot send is refused before the message is read.
  EXPECT_EQ(answered_as(r.ask(r.unsubscribe("no-such-message", UnsubscribeHow::Mail))), "fault smtpTestRequired");
  r.may_send();
  const std::string invalid = fault_of(Fault(Fault::Invalid{}));
  struct Case {
    const char* name;
    std::string message;
    std::string to;  // empty: refused Invalid
    std::string subject;
    std::string body;
  } cases[] = {
      {"first of two targets, empty subject", "two-mail", "leave@list.example", "unsubscribe", ""},
      {"subject and body given", "with-subject", "leave@list.example", "stop it", "bye"},
      {"web targets only", "web-only", "", "", ""},
      {"no header", "none", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = r.ask(r.unsubscribe(c.message, UnsubscribeHow::Mail));
    if (c.to.empty()) {
      EXPECT_EQ(answered_as(got), invalid);
      continue;
    }
    ASSERT_EQ(answered_as(got), "Submission");
    const auto& held = std::get<Answer::Submission>(got->v).value;
    EXPECT_EQ(held.state, "held");
    EXPECT_EQ(held.draft.draft.fields.to, std::vector<std::string>{c.to});
    EXPECT_EQ(held.draft.draft.fields.subject, c.subject);
    EXPECT_EQ(held.draft.draft.fields.body, c.body);
    EXPECT_EQ(held.draft.draft.mode, orvel_mail::Mode::New);
  }
  // Both messages share the sender and list: one row, by mail.
  EXPECT_EQ(r.count("SELECT count(*) FROM unsubscribed WHERE how='mail' AND sender='news@list.example' AND "
                    "list='leave@list.example'"),
            1);
  auto facts = r.w().store.mail_facts().unsubscribe(r.account, "with-subject");
  ASSERT_TRUE(facts && *facts);
  EXPECT_EQ((*facts)->done_how, std::optional<std::string>("mail"));
}

TEST(Unsubscribe, OneClickIsCheckedThenLeftToItsJob) {
  Rig r;
  ASSERT_TRUE(r.rt);
  const std::string invalid = fault_of(Fault(Fault::Invalid{}));
  EXPECT_EQ(answered_as(r.ask(r.unsubscribe("none", UnsubscribeHow::OneClick))), invalid);
  EXPECT_EQ(answered_as(r.ask(r.unsubscribe("web-only", UnsubscribeHow::OneClick))), invalid);

  r.w().connectivity.assume(orvel_api::accounts::NetworkPath::Offline);
  EXPECT_EQ(answered_as(r.ask(r.unsubscribe("one-click", UnsubscribeHow::OneClick))),
            fault_of(Fault(Fault::Offline{})));
  r.w().connectivity.assume(orvel_api::accounts::NetworkPath::Unmetered);

  // Offered and online: the arm answers nothing itself; the job's result is
  // the request's one answer.
  auto now = r.rt->block_on(r.w().command(50, r.unsubscribe("one-click", UnsubscribeHow::OneClick), api::Asker::Local));
  EXPECT_FALSE(now);
  EXPECT_FALSE(r.w().jobs.is_empty());
  r.command(51, cmd::Command(cmd::ImageSenders{}));
  std::size_t answers = 0;
  while (auto e = r.rig.events->try_recv())
    if (auto* reply = std::get_if<orvel_api::answer::Event::Reply>(&e->v); reply && reply->id == 50) ++answers;
  EXPECT_EQ(answers, 1u);
}

}  // namespace unsubscribe_test
}  // namespace orvel_engine::worker
