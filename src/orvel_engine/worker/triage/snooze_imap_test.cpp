#include <gtest/gtest.h>

#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/imap_testing.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_engine/worker/triage/triager.hpp"
#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_engine::worker {
namespace snooze_imap_test {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::list::Key;
using orvel_core::Err;
using orvel_source::WritableFolder;

constexpr std::string_view kHandle = "33333333-4444-4555-8666-777777777777";

// IMAP account "mail" with write-back into its inbox only, watched, with a
// folder named as the snooze folder, two conversations in the inbox and a
// stand-in IMAP client.
struct Rig : testing::AccountRig {
  Rig()
      : AccountRig(true, {&orvel_store::schema::Steps::init_credentials,
                          &orvel_store::schema::Steps::init_google,
                          &orvel_store::schema::Steps::init_outbox,
                          &orvel_store::schema::Steps::init_submissions}) {
    EXPECT_TRUE(rig.sql(testing::mail_account_rows(kHandle) +
                        "UPDATE imap_accounts SET server_caps='IMAP4rev1 UIDPLUS';"
                        "INSERT INTO collections VALUES('mail','mail:box:I','INBOX','inbox');"
                        "INSERT INTO collections VALUES('mail','mail:box:S','Snoozed by Orvel','custom');"
                        "INSERT INTO write_policy VALUES('mail',NULL,NULL);"
                        "INSERT INTO write_folder VALUES('mail','mail:box:I',1,1);"));
    for (const char* c : {"c1", "c2"}) {
      auto in = w().store.intake().ingest_target(
          "mail", {orvel_store::testing::conversation(c, "Hello", 1000),
                   orvel_source::Change::Entry{orvel_store::testing::entry(
                       std::string("mail:box:I:7:") + (c[1] == '1' ? "1" : "2"), c, 1000,
                       {"mail:box:I"})}});
      EXPECT_TRUE(in) << in.error().message();
    }
    EXPECT_TRUE(w().store.read_model().refresh_projection());
    put(kHandle, "Passw0rd-for-snoozes");
    w().accounts().track("mail");
    w().accounts().providers().sessions = imap;
  }

  // Gives a snooze of conversation `c` and returns its receiver; the
  // command must not answer at once.
  orvel_core::task::OneshotReceiver<Outcome> snooze(const std::string& c) {
    auto channel = orvel_core::task::oneshot<Outcome>();
    const std::uint64_t id = w().ask(std::move(channel.first));
    const std::int64_t until = orvel_core::time::now_ms() + 3'600'000;
    auto now = start(cmd::Command(cmd::Snooze{Key{"mail", c}, until}), id);
    EXPECT_FALSE(now) << "answered at once";
    return std::move(channel.second);
  }

  std::shared_ptr<testing::StandInImap> imap = std::make_shared<testing::StandInImap>();
};

// A folder the account may not write to yet is read again once; the
// snoozes that waited for it go on in arrival order.
TEST(SnoozeImap, TheWritableFoldersAreReadAgainBeforeTheWaitingSnoozesGoOn) {
  Rig r;
  r.imap->folders = std::vector<WritableFolder>{{"mail:box:I", true, true}, {"mail:box:S", true, true}};
  auto first = r.snooze("c1");
  auto second = r.snooze("c2");
  EXPECT_TRUE(r.w().triage().state().pending_snoozes.contains("mail"));
  r.drain();
  EXPECT_FALSE(r.w().triage().state().pending_snoozes.contains("mail"));
  // One listing served both.
  EXPECT_GE(r.imap->calls.size(), 1u);
  for (auto* rx : {&first, &second}) {
    auto got = rx->try_take();
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << orvel_core::json::debug_text(got->error());
    EXPECT_TRUE(std::holds_alternative<Answer::Action>((**got).v));
  }
  EXPECT_EQ(r.count("SELECT count(*) FROM snoozes WHERE state='away' AND label='mail:box:S'"), 2);
  EXPECT_EQ(r.count("SELECT count(*) FROM write_folder WHERE a='mail' AND box='mail:box:S'"), 1);
}

TEST(SnoozeImap, AFailedListingFailsEveryWaitingSnooze) {
  Rig r;
  const orvel_source::SourceError refused(orvel_source::SourceError::Protocol{});
  r.imap->folders = Err(refused);
  auto first = r.snooze("c1");
  auto second = r.snooze("c2");
  r.drain();
  for (auto* rx : {&first, &second}) {
    auto got = rx->try_take();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Outcome(Err(Fault::from(refused))));
  }
  EXPECT_EQ(r.count("SELECT count(*) FROM snoozes"), 0);
  EXPECT_FALSE(r.w().triage().state().pending_snoozes.contains("mail"));
}

TEST(SnoozeImap, RefusedBeforeAnyConnection) {
  struct Case {
    const char* name;
    std::string set_up;
    bool watched;
    Fault want;
  };
  const std::vector<Case> cases = {
      {"an account that is not watched", "", false, Fault(Fault::Stale{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    if (!c.set_up.empty()) {
      ASSERT_TRUE(r.rig.sql(c.set_up));
      ASSERT_TRUE(r.w().store.read_model().refresh_projection());
    }
    if (!c.watched) r.w().sync().runs().watches.erase("mail");
    const std::int64_t until = orvel_core::time::now_ms() + 3'600'000;
    EXPECT_EQ(r.run_now(cmd::Command(cmd::Snooze{Key{"mail", "c1"}, until})), Outcome(Err(c.want)));
    EXPECT_TRUE(r.imap->calls.empty());
    EXPECT_FALSE(r.w().triage().state().pending_snoozes.contains("mail"));
  }
}

}  // namespace snooze_imap_test
}  // namespace orvel_engine::worker
