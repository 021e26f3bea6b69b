#include <gtest/gtest.h>

#include "orvel_api/mail_outgoing.hpp"
#include "orvel_mail/compose.hpp"
#include "orvel_source/error.hpp"
#include "orvel_store/sending/deliveries.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/sending/submissions.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace deliveries_test {

using orvel_mail::Draft;
using testing::StartedProfile;

constexpr std::string_view kRows = R"sql(
INSERT INTO accounts VALUES('a','Work','imap','Me','me@work.example',0.1,'folders',1);
INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps)
  VALUES('a','imap.work.example',993,'implicit','me',NULL,'c',0,'IMAP4rev1');
INSERT INTO collections VALUES('a','a:sent','Sent','sent');
INSERT INTO smtp_settings VALUES('a','smtp.work.example',465,0,'me',NULL,'a:sent',0);
)sql";

// A held submission of a new draft to Ann and Bob with `body`, due at `due`.
std::int64_t held(StartedProfile& p, std::int64_t due, std::string body = "Hello") {
  auto d = orvel_mail::make_draft("a", {"me@work.example"}, orvel_mail::Mode::New, std::nullopt);
  EXPECT_TRUE(d);
  d->fields.to = {"Ann <ann@x.example>", "not an address", "bob@x.example"};
  d->fields.subject = "Plans";
  d->fields.body = std::move(body);
  EXPECT_TRUE(p.s.outbox().save_new_draft(*d));
  const submissions::Hold hold{.due_ms = due,
                               .mid = d->id + "@work.example",
                               .raw = "Subject: Plans\r\n\r\nHello\r\n",
                               .envelope = R"(["ann@x.example","bob@x.example"])",
                               .sender = "me@work.example",
                               .name = "Me"};
  auto o = p.s.outbox().hold_submission(*d, hold);
  EXPECT_TRUE(o) << o.error().message();
  return o ? o->id : 0;
}

TEST(Deliveries, AHeldSubmissionIsClaimedOnlyWhenDue) {
  StartedProfile p(kRows);
  struct Case {
    std::string name;
    std::int64_t due;
    bool claimed;
  };
  const std::int64_t now = 1'000'000;
  const std::vector<Case> cases = {{"due in the past", now - 1, true},
                                   {"due now", now, true},
                                   {"in the hold", now + 10'000, false},
                                   {"far beyond any hold", now + 10'001, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = held(p, c.due);
    auto next = p.s.outbox().next_submission("a", now);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->has_value(), c.claimed);
    auto claimed = p.s.outbox().claim_submission(id, now);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(*claimed, c.claimed);
    // Claimed once at most.
    EXPECT_FALSE(p.s.outbox().claim_submission(id, now).value_or(true));
    ASSERT_TRUE(p.s.connection().batch("UPDATE submission SET state='canceled'"));
  }
}

TEST(Deliveries, OnlyAClaimedSubmissionIsHandedOver) {
  StartedProfile p(kRows);
  const std::int64_t id = held(p, 0);
  const auto handed = [&] {
    return p.count("SELECT handed FROM submission WHERE id=" + std::to_string(id));
  };
  // Held, nothing is about to leave.
  EXPECT_FALSE(p.s.outbox().handing(id).value_or(true));
  ASSERT_TRUE(p.s.outbox().claim_submission(id, 1).value_or(false));
  EXPECT_EQ(handed(), 0);
  EXPECT_TRUE(p.s.outbox().handing(id).value_or(false));
  EXPECT_EQ(handed(), 1);
  // Put back in the hold and claimed anew, it starts again not handed over.
  ASSERT_TRUE(p.s.connection().batch("UPDATE submission SET state='held'"));
  ASSERT_TRUE(p.s.outbox().claim_submission(id, 1).value_or(false));
  EXPECT_EQ(handed(), 0);
  // A delivery whose account was interrupted meanwhile still hands it over.
  ASSERT_TRUE(p.s.connection().batch("UPDATE submission SET state='uncertain'"));
  EXPECT_TRUE(p.s.outbox().handing(id).value_or(false));
  for (const char* state : {"held", "accepted", "canceled", "unconfirmed"}) {
    SCOPED_TRACE(state);
    ASSERT_TRUE(p.s.connection().batch(std::string("UPDATE submission SET state='") + state + "',handed=0"));
    EXPECT_FALSE(p.s.outbox().handing(id).value_or(true));
    EXPECT_EQ(handed(), 0);
  }
  EXPECT_FALSE(p.s.outbox().handing(id + 1).value_or(true));
}

// What the next start does with the deliveries a killed run left claimed.
TEST(Deliveries, AtStartAClaimNotHandedOverIsSentAgain) {
  StartedProfile p(kRows);
  const std::int64_t before = held(p, 5);
  const std::int64_t during = held(p, 6);
  const std::int64_t filing = held(p, 7);
  for (const std::int64_t id : {before, during, filing})
    ASSERT_TRUE(p.s.outbox().claim_submission(id, 10).value_or(false));
  ASSERT_TRUE(p.s.outbox().handing(during).value_or(false));
  p.run("UPDATE submission SET state='accepted',filing='filing' WHERE id=" + std::to_string(filing));
  ASSERT_TRUE(p.s.schema_steps().init_submissions());
  const auto state = [&](std::int64_t id) {
    return p.text("SELECT state||' due '||due||' filing '||filing FROM submission WHERE id=" + std::to_string(id));
  };
  EXPECT_EQ(state(before), "held due 5 filing none");
  EXPECT_EQ(state(during), "uncertain due 6 filing none");
  EXPECT_EQ(state(filing), "accepted due 7 filing uncertain");
  auto next = p.s.outbox().next_submission("a", 10);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, std::optional<std::int64_t>(before));
}

// A profile from before the hand-over was recorded: whatever it left
// claimed may have gone out, and is never sent again on a guess.
TEST(Deliveries, AtStartAnOlderProfilesClaimsAreUncertain) {
  StartedProfile p(kRows);
  const std::int64_t claimed = held(p, 5);
  const std::int64_t waiting = held(p, 6);
  ASSERT_TRUE(p.s.outbox().claim_submission(claimed, 10).value_or(false));
  p.run("ALTER TABLE submission DROP COLUMN handed");
  ASSERT_TRUE(p.s.schema_steps().init_submissions());
  EXPECT_EQ(p.text("SELECT state||' '||handed FROM submission WHERE id=" + std::to_string(claimed)), "uncertain 1");
  EXPECT_EQ(p.text("SELECT state||' '||handed FROM submission WHERE id=" + std::to_string(waiting)), "held 0");
}

TEST(Deliveries, ThePayloadIsWhatWasFrozen) {
  StartedProfile p(kRows);
  const std::int64_t id = held(p, 0);
  auto got = p.s.outbox().payload(id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->outgoing.state, "held");
  EXPECT_EQ(got->raw, "Subject: Plans\r\n\r\nHello\r\n");
  EXPECT_EQ(got->envelope, (std::vector<std::string>{"ann@x.example", "bob@x.example"}));
  EXPECT_EQ(got->sender, "me@work.example");
  EXPECT_EQ(got->name, "Me");
  EXPECT_EQ(got->draft.fields.subject, "Plans");
  auto none = p.s.outbox().payload(id + 1);
  EXPECT_FALSE(none);
}

TEST(Deliveries, AcceptingStoresTheLocalSentCopyOnce) {
  StartedProfile p(kRows);
  const std::int64_t id = held(p, 0, std::string(300, 'x'));
  ASSERT_TRUE(p.s.outbox().claim_submission(id, 1).value_or(false));
  auto ok = p.s.outbox().accepted(id, std::nullopt, "a:t:plans", "a:sent", "deciding", 5'000);
  ASSERT_TRUE(ok) << ok.error().message();
  const std::string local = "a:out:" + std::to_string(id);
  EXPECT_EQ(p.text("SELECT state||' '||filing||' '||local_entry||' '||thread FROM submission WHERE id=" +
                   std::to_string(id)),
            "accepted deciding " + local + " a:t:plans");
  EXPECT_EQ(p.text("SELECT conversation||' '||date_ms||' '||length(preview) FROM entries WHERE id='" + local + "'"),
            "a:t:plans 5000 200");
  EXPECT_EQ(p.count("SELECT count(*) FROM memberships WHERE entry='" + local + "' AND box='a:sent'"), 1);
  // The address that does not read is left out.
  EXPECT_EQ(p.count("SELECT count(*) FROM recipients WHERE entry='" + local + "'"), 2);
  EXPECT_EQ(p.text("SELECT title FROM conversations WHERE a='a' AND id='a:t:plans'"), "Plans");

  auto again = p.s.outbox().accepted(id, std::nullopt, "a:t:plans", "a:sent", "deciding", 6'000);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "stale submission");
  EXPECT_EQ(p.count("SELECT count(*) FROM entries WHERE instr(id,':out:')>0"), 1);
}

TEST(Deliveries, RefusalsRestoreTheDraftWhereTheyShould) {
  StartedProfile p(kRows);
  const std::int64_t rejected = held(p, 0);
  ASSERT_TRUE(p.s.outbox().reject_submission(rejected, orvel_source::SendFailure(orvel_source::SendFailure::SignInNeeded{})));
  EXPECT_EQ(p.text("SELECT state FROM submission WHERE id=" + std::to_string(rejected)), "rejected");
  EXPECT_EQ(p.count("SELECT count(*) FROM compose_draft"), 1);

  const std::int64_t maybe = held(p, 0);
  ASSERT_TRUE(p.s.outbox().refuse_maybe_sent(maybe, std::string("e1")));
  EXPECT_NE(p.text("SELECT failure FROM submission WHERE id=" + std::to_string(maybe)).find("MaybeSentElsewhere"),
            std::string::npos);
  // Not restored: the person chooses between leaving it and sending anyway.
  EXPECT_EQ(p.count("SELECT count(*) FROM compose_draft"), 1);
  auto stale = p.s.outbox().refuse_maybe_sent(maybe, std::nullopt);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "stale submission");

  const std::int64_t unconfirmed = held(p, 0);
  ASSERT_TRUE(p.s.outbox().send_state(unconfirmed, "unconfirmed"));
  ASSERT_TRUE(p.s.outbox().rehold(unconfirmed, 7'000));
  EXPECT_EQ(p.text("SELECT state||' '||due FROM submission WHERE id=" + std::to_string(unconfirmed)), "held 17000");
  auto not_again = p.s.outbox().rehold(unconfirmed, 7'000);
  ASSERT_FALSE(not_again);
  EXPECT_EQ(not_again.error().message(), "retry unavailable");
}

TEST(Deliveries, TheFilingRuleIsLearnedOnce) {
  StartedProfile p(kRows);
  const std::int64_t id = held(p, 0);
  ASSERT_TRUE(p.s.outbox().learned_filing(id, 1));
  EXPECT_EQ(p.count("SELECT append_copy FROM smtp_settings WHERE a='a'"), 1);
  ASSERT_TRUE(p.s.outbox().learned_filing(id, 2));
  EXPECT_EQ(p.count("SELECT append_copy FROM smtp_settings WHERE a='a'"), 1);
}

}  // namespace deliveries_test
}  // namespace orvel_store
