#include <gtest/gtest.h>

#include <algorithm>

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/imap_testing.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_engine::worker {
namespace imap_settings_jobs_test {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::SecretText;
using orvel_source::SourceError;
using orvel_source::WritableFolder;
using testing::KnownEntry;

constexpr std::string_view kOld = "0ld-Passw0rd-3e1d";
constexpr std::string_view kNew = "N3w-Passw0rd-8b2f";
constexpr std::string_view kHandle = "22222222-3333-4444-8555-666666666666";

const Outcome kConfigured = Outcome(Answer(Answer::Configured{}));

Outcome fault(Fault f) { return Outcome(Err(std::move(f))); }

// IMAP account "mail" with its password stored, watched, with outgoing
// settings that borrow its password, and a stand-in IMAP client.
struct Rig : testing::AccountRig {
  Rig()
      : AccountRig(true, {&orvel_store::schema::Steps::init_credentials,
                          &orvel_store::schema::Steps::init_google,
                          &orvel_store::schema::Steps::init_outbox,
                          &orvel_store::schema::Steps::init_submissions}) {
    EXPECT_TRUE(rig.sql(
        testing::mail_account_rows(kHandle) +
        "INSERT INTO smtp_settings VALUES('mail','smtp.example.com',465,0,'me',NULL,'acct',0);"
        "INSERT INTO imap_signin_needed VALUES('mail');"
        "INSERT INTO collections VALUES('mail','mail:box:A','A','custom');"
        "INSERT INTO collections VALUES('mail','mail:box:T','Trash','trash');"));
    put(kHandle, kOld);
    w().accounts().track("mail");
    w().accounts().providers().sessions = imap;
  }

  std::string stored() {
    auto item = secrets::open(w().profile, kHandle, "h", false, false);
    if (!item) return "(none)";
    auto got = (*item)->get();
    return got ? std::string(got->expose()) : "(none)";
  }
  std::uint64_t generation() { return w().sync().runs().watches.at("mail").generation; }

  std::shared_ptr<testing::StandInImap> imap = std::make_shared<testing::StandInImap>();
};

cmd::Command new_password(std::string_view p = kNew) {
  return cmd::Command(cmd::SetImapPassword{"mail", SecretText(p)});
}
cmd::Command writes(std::optional<std::string> archive, std::optional<std::string> trash) {
  return cmd::Command(cmd::ConfigureImapWrites{"mail", std::move(archive), std::move(trash)});
}

// No password shows in a fault's texts or in the engine log.
void expect_hidden(const Outcome& got) {
  for (std::string_view secret : {kOld, kNew}) {
    if (!got) {
      for (const std::string& text : {got.error().message(), got.error().code(), log::display(got.error())})
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    for (const auto& line : log::recent_log()) {
      EXPECT_EQ(line.detail.find(secret), std::string::npos) << line.label << ": " << line.detail;
      EXPECT_EQ(std::string(line.label).find(secret), std::string::npos);
    }
  }
}

TEST(ImapPassword, IsStoredOnlyOnceItSignedIn) {
  Rig r;
  const std::uint64_t before = r.generation();
  EXPECT_EQ(r.run(new_password()), kConfigured);
  ASSERT_EQ(r.imap->calls.size(), 1u);
  const auto& call = r.imap->calls[0];
  EXPECT_EQ(call.secret, kNew);
  EXPECT_EQ(call.known, 0u);
  EXPECT_FALSE(call.config.oauth);
  EXPECT_FALSE(call.config.fixture_file);
  EXPECT_TRUE(call.config.implicit_tls);
  EXPECT_EQ(r.stored(), kNew);
  // The account starts over: a fresh watch, no sign-in mark, no outgoing
  // settings that signed in with the old password.
  EXPECT_NE(r.generation(), before);
  EXPECT_EQ(r.count("SELECT count(*) FROM imap_signin_needed"), 0);
  EXPECT_EQ(r.count("SELECT count(*) FROM smtp_settings"), 0);
  expect_hidden(kConfigured);
}

TEST(ImapPassword, AnUnusablePasswordIsRefusedBeforeSigningIn) {
  struct Case {
    const char* name;
    std::string password;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"a line feed", std::string(kNew) + "\n"},
      {"a carriage return", std::string(kNew) + "\r"},
      {"over 4096 bytes", std::string(4097, 'p')},
      {"a NUL", std::string("N3w\0Passw0rd", 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    EXPECT_EQ(r.run(new_password(c.password)), fault(Fault(Fault::Invalid{})));
    EXPECT_TRUE(r.imap->calls.empty());
    EXPECT_EQ(r.stored(), kOld);
  }
}

TEST(ImapPassword, AFailedOrStaleCheckKeepsTheOldPassword) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> set_up;
    Outcome want;
    std::size_t sessions;
  };
  const std::vector<Case> cases = {
      {"a refused sign-in", [](Rig& r) { r.imap->refuse = SourceError(SourceError::Authorization{}); },
       fault(Fault(Fault::AuthRequired{})), 1},
      {"an unreachable server", [](Rig& r) { r.imap->refuse = SourceError(SourceError::Offline{}); },
       fault(Fault(Fault::Offline{})), 1},
      {"no IMAP client", [](Rig& r) { r.w().accounts().providers().sessions.reset(); }, fault(Fault(Fault::Offline{})),
       0},
      {"a public-only account on a private address",
       [](Rig& r) { ASSERT_TRUE(r.rig.sql("UPDATE imap_accounts SET public_only=1,host='192.168.1.9'")); },
       fault(Fault::from(SourceError(SourceError::Provider{[] {
         orvel_source::ProviderFailure f;
         f.kind = orvel_source::FailureKind::Unavailable;
         f.reason = orvel_domain::statics::Kept("serverNotPublic");
         f.domain = orvel_domain::statics::Kept("client");
         return f;
       }()}))),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.set_up(r);
    const std::uint64_t before = r.generation();
    Outcome got = r.run(new_password());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(r.imap->calls.size(), c.sessions);
    EXPECT_EQ(r.stored(), kOld);
    EXPECT_EQ(r.generation(), before);
    EXPECT_EQ(r.count("SELECT count(*) FROM imap_signin_needed"), 1);
    EXPECT_EQ(r.count("SELECT count(*) FROM smtp_settings"), 1);
    expect_hidden(got);
  }
}

TEST(ImapPassword, ACheckForAnAccountThatChangedMeanwhileIsStale) {
  for (bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "watch gone" : "watch replaced");
    Rig r;
    auto [tx, rx] = orvel_core::task::oneshot<Outcome>();
    const std::uint64_t id = r.w().ask(std::move(tx));
    EXPECT_FALSE(r.start(new_password(), id));
    // The account is tracked anew (or dropped) while the job runs.
    if (removed)
      r.w().sync().runs().watches.erase("mail");
    else
      r.w().accounts().track("mail");
    r.drain();
    auto got = rx.try_take();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, fault(Fault(Fault::Stale{})));
    EXPECT_EQ(r.stored(), kOld);
    expect_hidden(*got);
  }
}

TEST(ImapPassword, ARequestWaitingForASyncIsAnsweredStale) {
  Rig r;
  auto [tx, rx] = orvel_core::task::oneshot<Outcome>();
  r.w().sync().runs().watches.at("mail").asked = r.w().ask(std::move(tx));
  EXPECT_EQ(r.run(new_password()), kConfigured);
  auto got = rx.try_take();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, fault(Fault(Fault::Stale{})));
  EXPECT_FALSE(r.w().sync().runs().watches.at("mail").asked);
}

// Every value that held the new password is wiped when the job ends,
// whichever way: stored after it signed in, refused, or aborted while the
// server was still answering.
TEST(ImapPassword, TheNewPasswordIsWipedOnEveryPath) {
  struct Case {
    const char* name;
    std::optional<SourceError> refuse;
    bool abort;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"signed in", std::nullopt, false, std::string(kNew)},
      {"refused", SourceError(SourceError::Authorization{}), false, std::string(kOld)},
      {"aborted", std::nullopt, true, std::string(kOld)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.imap->refuse = c.refuse;
    auto [held_tx, held_rx] = orvel_core::task::oneshot<int>();
    if (c.abort) r.imap->hold = std::move(held_rx);
    auto imap = r.imap;
    r.expect_secret_wiped(new_password(), kNew, c.abort, [imap] { return imap->holding.load(); });
    EXPECT_EQ(r.stored(), c.stored);
  }
}

TEST(ImapWrites, TheChosenFoldersMustBeWritable) {
  const std::vector<WritableFolder> listed = {{"mail:box:A", true, true}, {"mail:box:T", true, false}};
  const Outcome not_writable =
      fault(orvel_store::to_fault(orvel_store::Error(orvel_store::Error::Invalid{"folder not writable"})));
  ASSERT_FALSE(not_writable);
  EXPECT_EQ(not_writable.error().code(), "actionUnavailable");
  struct Case {
    const char* name;
    std::optional<std::string> archive;
    std::optional<std::string> trash;
    Outcome want;
  };
  const std::vector<Case> cases = {
      {"both writable", "mail:box:A", "mail:box:T", kConfigured},
      {"only an archive", "mail:box:A", std::nullopt, kConfigured},
      {"neither", std::nullopt, std::nullopt, kConfigured},
      {"an archive not writable", "mail:box:X", "mail:box:T", not_writable},
      {"a trash not writable", "mail:box:A", "mail:inbox", not_writable},
      {"the same folder for both", "mail:box:A", "mail:box:A", fault(Fault(Fault::Invalid{}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.imap->folders = listed;
    Outcome got = r.run(writes(c.archive, c.trash));
    EXPECT_EQ(got, c.want);
    ASSERT_EQ(r.imap->calls.size(), 1u);
    EXPECT_EQ(r.imap->calls[0].secret, kOld);
    const bool stored = static_cast<bool>(got);
    EXPECT_EQ(r.count("SELECT count(*) FROM write_policy"), stored ? 1 : 0);
    EXPECT_EQ(r.count("SELECT count(*) FROM write_folder"), stored ? 2 : 0);
    if (stored) {
      EXPECT_EQ(r.count("SELECT count(*) FROM write_policy WHERE archive IS " +
                        (c.archive ? "'" + *c.archive + "'" : std::string("NULL")) + " AND trash IS " +
                        (c.trash ? "'" + *c.trash + "'" : std::string("NULL"))),
                1);
      EXPECT_TRUE(r.w().sync().runs().watches.at("mail").folders_checked);
    }
    expect_hidden(got);
  }
}

TEST(ImapWrites, AFailedOrStaleListingChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> set_up;
    bool retrack;  // the account is tracked anew while the job runs
    Outcome want;
  };
  const std::vector<Case> cases = {
      {"a refused sign-in", [](Rig& r) { r.imap->refuse = SourceError(SourceError::Authorization{}); }, false,
       fault(Fault(Fault::AuthRequired{}))},
      {"a refused listing", [](Rig& r) { r.imap->folders = Err(SourceError(SourceError::Protocol{})); }, false,
       fault(Fault::from(SourceError(SourceError::Protocol{})))},
      {"no IMAP client", [](Rig& r) { r.w().accounts().providers().sessions.reset(); }, false,
       fault(Fault(Fault::Offline{}))},
      {"a session without a mail source",
       [](Rig& r) { r.imap->source = [] { return std::unique_ptr<orvel_source::Source>(); }; }, false,
       fault(Fault(Fault::Offline{}))},
      {"no stored password", [](Rig& r) { ASSERT_TRUE(r.rig.sql("UPDATE imap_accounts SET credential='gone'")); },
       false, fault(Fault(Fault::Credentials{}))},
      // A listing for an account that changed is Stale, even when it failed.
      {"a failed listing of a changed account",
       [](Rig& r) { r.imap->refuse = SourceError(SourceError::Authorization{}); }, true, fault(Fault(Fault::Stale{}))},
      {"a listing of a changed account",
       [](Rig& r) {
         r.imap->folders = std::vector<WritableFolder>{{"mail:box:A", true, true}};
       },
       true, fault(Fault(Fault::Stale{}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.set_up(r);
    auto [tx, rx] = orvel_core::task::oneshot<Outcome>();
    const std::uint64_t id = r.w().ask(std::move(tx));
    EXPECT_FALSE(r.start(writes("mail:box:A", std::nullopt), id));
    if (c.retrack) r.w().accounts().track("mail");
    r.drain();
    auto got = rx.try_take();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(r.count("SELECT count(*) FROM write_policy"), 0);
    expect_hidden(*got);
  }
}

// The listing's session is told what the profile holds of the account;
// the password check's session is told nothing.
TEST(ImapWrites, TheListingIsToldTheStoredEntries) {
  Rig r;
  auto e = orvel_store::testing::entry("mail:box:A:7:1", "c1", 1000, {"mail:box:A", "mail:box:T"});
  e.starred = true;
  auto in = r.w().store.intake().ingest_target(
      "mail",
      {orvel_store::testing::conversation("c1", "Hello", 1000), orvel_source::Change::Entry{e}});
  ASSERT_TRUE(in) << in.error().message();
  r.imap->folders = std::vector<WritableFolder>{{"mail:box:A", true, true}};
  EXPECT_EQ(r.run(writes("mail:box:A", std::nullopt)), kConfigured);
  ASSERT_EQ(r.imap->calls.size(), 1u);
  const std::vector<KnownEntry> want = {{"mail:box:A", "mail:box:A:7:1", true, true, std::nullopt},
                                        {"mail:box:T", "mail:box:A:7:1", true, true, std::nullopt}};
  auto got = r.imap->calls[0].entries;
  std::sort(got.begin(), got.end(),
            [](const KnownEntry& x, const KnownEntry& y) { return x.mailbox < y.mailbox; });
  EXPECT_EQ(got, want);
  EXPECT_FALSE(r.imap->calls[0].quick);

  EXPECT_EQ(r.run(new_password()), kConfigured);
  ASSERT_EQ(r.imap->calls.size(), 2u);
  EXPECT_TRUE(r.imap->calls[1].entries.empty());
}

TEST(ImapWrites, AStoreThatCannotTellTheEntriesAnswersAtOnce) {
  Rig r;
  // Gmail's server: its stored locations are read too.
  ASSERT_TRUE(r.rig.sql("UPDATE imap_accounts SET server_caps='IMAP4rev1 X-GM-EXT-1';DROP TABLE imap_location;"));
  const Outcome got = r.run_now(writes("mail:box:A", std::nullopt));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Fault(Fault::Storage{}));
  EXPECT_TRUE(r.imap->calls.empty());
}

TEST(ImapWrites, AnAccountWithoutAWatchIsStale) {
  Rig r;
  r.w().sync().runs().watches.erase("mail");
  EXPECT_EQ(r.run_now(writes("mail:box:A", std::nullopt)), fault(Fault(Fault::Stale{})));
  EXPECT_TRUE(r.imap->calls.empty());
}

}  // namespace imap_settings_jobs_test
}  // namespace orvel_engine::worker
