// The blind recipients of a message that went out become people the person
// wrote to, in the same transaction as the local sent copy.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_mail/compose.hpp"
#include "orvel_store/sending/deliveries.hpp"
#include "orvel_store/people.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/sending/submissions.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace sent_blind_test {

using testing::StartedProfile;

constexpr std::string_view kRows = R"sql(
INSERT INTO accounts VALUES('a','Work','imap','Me','me@work.example',0.1,'folders',1);
INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps)
  VALUES('a','imap.work.example',993,'implicit','me',NULL,'c',0,'IMAP4rev1');
INSERT INTO collections VALUES('a','a:sent','Sent','sent');
INSERT INTO smtp_settings VALUES('a','smtp.work.example',465,0,'me',NULL,'a:sent',0);
)sql";

// A submission to Ann with `bcc`, claimed for sending.
std::int64_t submitting(StartedProfile& p, std::vector<std::string> bcc) {
  auto d = orvel_mail::make_draft("a", {"me@work.example"}, orvel_mail::Mode::New, std::nullopt);
  EXPECT_TRUE(d);
  d->fields.to = {"Ann <ann@x.example>"};
  d->fields.bcc = std::move(bcc);
  d->fields.subject = "Plans";
  d->fields.body = "Hello";
  EXPECT_TRUE(p.s.outbox().save_new_draft(*d));
  const submissions::Hold hold{.due_ms = 0,
                               .mid = d->id + "@work.example",
                               .raw = "Subject: Plans\r\n\r\nHello\r\n",
                               .envelope = R"(["ann@x.example"])",
                               .sender = "me@work.example",
                               .name = "Me"};
  auto o = p.s.outbox().hold_submission(*d, hold);
  EXPECT_TRUE(o) << o.error().message();
  if (!o) return 0;
  EXPECT_TRUE(p.s.outbox().claim_submission(o->id, 1).value_or(false));
  return o->id;
}

std::string correspondents(StartedProfile& p) {
  return p.text(
      "SELECT coalesce(group_concat(address||'|'||name||'|'||last_ms||'|'||written,' '),'') FROM "
      "(SELECT * FROM correspondent WHERE a='a' ORDER BY address)");
}

TEST(SentBlind, AcceptedBccRecipientsAreWrittenToCorrespondents) {
  struct Case {
    std::string name;
    std::vector<std::string> bcc;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"none", {}, "ann@x.example|Ann|7000|1"},
      {"a named one and a bare one",
       {"Carol Diaz <carol@y.example>", "dave@y.example"},
       "ann@x.example|Ann|7000|1 carol@y.example|Carol Diaz|7000|1 dave@y.example|dave@y.example|7000|1"},
      {"texts that are no mailbox and the person's own address are passed over",
       {"not an address", "Me <me@work.example>", "erin@y.example"},
       "ann@x.example|Ann|7000|1 erin@y.example|erin@y.example|7000|1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartedProfile p(kRows);
    const std::int64_t id = submitting(p, c.bcc);
    auto ok = p.s.outbox().accepted(id, std::nullopt, "a:t:plans", "a:sent", "deciding", 7'000);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(correspondents(p), c.want);
  }
}

TEST(SentBlind, ARefusedAcceptanceLeavesNoBccCorrespondent) {
  StartedProfile p(kRows);
  const std::int64_t id = submitting(p, {"carol@y.example"});
  ASSERT_TRUE(p.s.outbox().accepted(id, std::nullopt, "a:t:plans", "a:sent", "deciding", 7'000));
  p.run("DELETE FROM correspondent");
  // Accepted already: the second acceptance is stale and writes nothing.
  auto again = p.s.outbox().accepted(id, std::nullopt, "a:t:plans", "a:sent", "deciding", 8'000);
  ASSERT_FALSE(again);
  EXPECT_EQ(correspondents(p), "");
}

TEST(SentBlind, BlindIndexesEachMailboxAsWrittenTo) {
  StartedProfile p(kRows);
  ASSERT_TRUE(people::blind(p.c, "a", {"Zoe <zoe@z.example>", "<>", "yan@z.example"}, 42));
  EXPECT_EQ(correspondents(p), "yan@z.example|yan@z.example|42|1 zoe@z.example|Zoe|42|1");
}

}  // namespace sent_blind_test
}  // namespace orvel_store
