// Ending an account's held sends: what each state becomes, the drafts that
// come back, and the account changes that end them. On a real profile file.

#include <gtest/gtest.h>

#include "orvel_api/mail_outgoing.hpp"
#include "orvel_mail/compose.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/sending/submissions.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace held_sends_test {

using orvel_mail::Draft;
using testing::StartedProfile;

constexpr std::string_view kRows =
    "INSERT INTO accounts VALUES('work','Work','imap','Me','me@work.example',0,'folders',1);"
    "INSERT INTO accounts VALUES('home','Home','imap','Me','me@home.example',0,'folders',1);"
    "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
    "VALUES('work','imap.example.com',993,'implicit','me',NULL,'h1',0,'IMAP4rev1');";

std::string invalid_text(const Result<void>& r) {
  if (r) return "(none)";
  const auto* i = std::get_if<Error::Invalid>(&r.error().v);
  return i ? i->value.str() : r.error().message();
}

// A held submission of `account` in `state`, with its draft.
struct Held {
  std::int64_t id = 0;
  Draft draft;
};

Held held(StartedProfile& p, std::string_view account, std::string_view state) {
  auto d = orvel_mail::make_draft(account, {"me@work.example"}, orvel_mail::Mode::New, std::nullopt);
  EXPECT_TRUE(d);
  d->fields.to = {"ann@x.example"};
  d->fields.subject = std::string(state);
  EXPECT_TRUE(p.s.outbox().save_new_draft(*d));
  submissions::Hold hold{.due_ms = 20'000,
                         .mid = "<" + d->id + "@work.example>",
                         .raw = {},
                         .envelope = R"(["ann@x.example"])",
                         .sender = "me@work.example",
                         .name = "Me"};
  auto o = p.s.outbox().hold_submission(*d, hold);
  EXPECT_TRUE(o) << o.error().message();
  const std::int64_t id = o ? o->id : 0;
  p.run("UPDATE submission SET state='" + std::string(state) + "' WHERE id=" + std::to_string(id));
  return {id, *d};
}

std::string state_of(StartedProfile& p, std::int64_t id) {
  return p.text("SELECT state FROM submission WHERE id=" + std::to_string(id));
}

std::int64_t drafts_with(StartedProfile& p, const Draft& d) {
  return p.count("SELECT count(*) FROM compose_draft WHERE id='" + d.id + "'");
}

TEST(HeldSends, HeldOnesAreCanceledWithTheirDraftsBackAndSubmittingOnesBecomeUncertain) {
  StartedProfile p(kRows);
  struct Case {
    const char* state;
    const char* after;
    bool draft_back;
  };
  const Case cases[] = {
      {"held", "canceled", true},          {"submitting", "uncertain", false},
      {"scheduled", "scheduled", false},   {"uncertain", "uncertain", false},
      {"unconfirmed", "unconfirmed", false}, {"accepted", "accepted", false},
      {"relayed", "relayed", false},       {"rejected", "rejected", false},
  };
  std::vector<Held> made;
  for (const auto& c : cases) made.push_back(held(p, "work", c.state));
  p.run("UPDATE submission SET filing='filing' WHERE state='submitting'");
  const Held other = held(p, "home", "held");

  ASSERT_TRUE(p.s.connection().execute("BEGIN"));
  ASSERT_TRUE(p.s.outbox().stop_held("work"));
  ASSERT_TRUE(p.s.connection().execute("COMMIT"));

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].state);
    EXPECT_EQ(state_of(p, made[i].id), cases[i].after);
    EXPECT_EQ(drafts_with(p, made[i].draft), cases[i].draft_back ? 1 : 0);
  }
  // The draft comes back as it was frozen, under the account.
  auto back = p.s.outbox().draft(made[0].draft.id);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, made[0].draft);
  EXPECT_EQ(p.text("SELECT a||'/'||revision FROM compose_draft WHERE id='" + made[0].draft.id + "'"),
            "work/" + std::to_string(made[0].draft.revision));
  // Filing is left alone; another account's held send stays held.
  EXPECT_EQ(p.text("SELECT filing FROM submission WHERE id=" + std::to_string(made[1].id)), "filing");
  EXPECT_EQ(state_of(p, other.id), "held");
  EXPECT_EQ(drafts_with(p, other.draft), 0);
}

TEST(HeldSends, ADraftOfTheSameIdThatCameBackMeanwhileStays) {
  StartedProfile p(kRows);
  const Held h = held(p, "work", "held");
  p.run("INSERT INTO compose_draft VALUES('" + h.draft.id + "','work',9,'{\"kept\":true}')");
  ASSERT_TRUE(p.s.outbox().stop_held("work"));
  EXPECT_EQ(state_of(p, h.id), "canceled");
  EXPECT_EQ(p.text("SELECT revision||data FROM compose_draft WHERE id='" + h.draft.id + "'"), "9{\"kept\":true}");
}

TEST(HeldSends, AHeldDraftThatDoesNotReadChangesNothing) {
  StartedProfile p(kRows);
  const Held good = held(p, "work", "held");
  const Held bad = held(p, "work", "held");
  p.run("UPDATE submission SET draft='{not a draft' WHERE id=" + std::to_string(bad.id));
  EXPECT_EQ(invalid_text(p.s.outbox().stop_held("work")), "invalid compose data");
  EXPECT_EQ(state_of(p, good.id), "held");
  EXPECT_EQ(drafts_with(p, good.draft), 0);
}

TEST(HeldSends, ANewIdentityOrDroppedOutgoingSettingsEndThem) {
  StartedProfile p(kRows);
  const Held first = held(p, "work", "held");
  ASSERT_TRUE(p.s.account_book().set_imap_identity("work", "Me Myself", "me@work.example"));
  EXPECT_EQ(state_of(p, first.id), "canceled");
  EXPECT_EQ(drafts_with(p, first.draft), 1);

  // An identity that cannot be set leaves the held sends alone.
  const Held second = held(p, "home", "held");
  p.run("UPDATE accounts SET kind='google' WHERE id='home'");
  EXPECT_EQ(invalid_text(p.s.account_book().set_imap_identity("home", "X", "x@home.example")), "unknown IMAP account");
  EXPECT_EQ(state_of(p, second.id), "held");

  // Outgoing settings with a password of their own stay, and so do the sends.
  const Held third = held(p, "work", "held");
  p.run("INSERT INTO smtp_settings VALUES('work','smtp.example.com',465,0,'me','h2','Sent',0);");
  ASSERT_TRUE(p.s.account_book().reset_linked_submission("work"));
  EXPECT_EQ(state_of(p, third.id), "held");
  // Settings that sign in with the mail password go, and the sends stop.
  p.run("UPDATE smtp_settings SET credential=NULL");
  ASSERT_TRUE(p.s.account_book().reset_linked_submission("work"));
  EXPECT_EQ(p.count("SELECT count(*) FROM smtp_settings"), 0);
  EXPECT_EQ(state_of(p, third.id), "canceled");
  EXPECT_EQ(drafts_with(p, third.draft), 1);
}

}  // namespace held_sends_test
}  // namespace orvel_store
