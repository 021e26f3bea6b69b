#include <gtest/gtest.h>

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/imap_open.hpp"
#include "orvel_engine/worker/accounts/smtp_testing.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"

namespace orvel_engine::worker {
namespace smtp_trial_test {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::provider::Tls;
using orvel_core::Err;
using orvel_core::SecretText;
using orvel_source::FailureKind;
using orvel_source::SourceError;

constexpr std::string_view kImapPassword = "Imap-Passw0rd-c0ffee";
constexpr std::string_view kPassword = "Smtp-Passw0rd-77d1";
constexpr std::string_view kImapHandle = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kOldHandle = "66666666-7777-4888-9999-aaaaaaaaaaaa";

// IMAP account "mail" on imap.example.com with stored outgoing settings of
// its own password, its mailboxes, a scripted outgoing server and a
// stand-in for the IMAP look at the Sent mailbox.
struct Rig : testing::ImapAccountRig {
  Rig() {
    EXPECT_TRUE(rig.sql(
        testing::mail_account_rows(kImapHandle) +
        "INSERT INTO smtp_settings VALUES('mail','smtp.example.com',465,0,'me@example.com','" +
        std::string(kOldHandle) +
        "','mail:sent',1);"
        "INSERT INTO collections VALUES('mail','mail:inbox','Inbox','inbox'),('mail','mail:sent','Sent','sent'),"
        "('mail','mail:trash','Trash','trash'),('mail','mail:junk','Junk','junk'),('mail','mail:all','All','all'),"
        "('mail','mail:copies','Copies','custom');"));
    put(kImapHandle, kImapPassword);
    put(kOldHandle, "old-secret");
    w().accounts().track("mail");
    script->password = std::string(kPassword);
    w().accounts().setup().smtp = std::make_shared<testing::ScriptedSmtp>(script);
    w().accounts().providers().resolver = std::make_shared<testing::ScriptedResolver>(script);
    auto seen = sent_seen;
    auto answer = sent_answer;
    w().accounts().setup().sent_check = [seen, answer](const ImapProviders&,
                                                       const orvel_store::imap::ImapAccount& account,
                                                       const std::filesystem::path&, bool, const std::string& sent,
                                                       bool append) -> asio::awaitable<orvel_core::Result<void, Fault>> {
      seen->push_back(account.a + " " + sent + (append ? " append" : " examine"));
      if (*answer) co_return Err(Fault::from(**answer));
      co_return orvel_core::Result<void, Fault>();
    };
  }
  // The stored settings as one line.
  std::string settings_line() {
    return text(
        "SELECT host||' '||port||' '||starttls||' '||username||' '||coalesce(credential,'-')||' '||sent||' '||"
        "append_copy FROM smtp_settings WHERE a='mail'");
  }

  std::shared_ptr<testing::SmtpScript> script = std::make_shared<testing::SmtpScript>();
  std::shared_ptr<std::vector<std::string>> sent_seen = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::optional<SourceError>> sent_answer = std::make_shared<std::optional<SourceError>>();
};

const std::string kStored = "smtp.example.com 465 0 me@example.com " + std::string(kOldHandle) + " mail:sent 1";

cmd::TestSmtp smtp_test(std::string host = "smtp.example.com", std::optional<std::string_view> password = kPassword) {
  cmd::TestSmtp t;
  t.account = "mail";
  t.host = std::move(host);
  t.port = 587;
  t.tls = Tls::Starttls;
  if (password) t.password = SecretText(*password);
  t.append = true;
  return t;
}

cmd::Command command(cmd::TestSmtp t) { return cmd::Command(std::move(t)); }

const Outcome kConfigured = Outcome(Answer(Answer::Configured{}));
const Outcome kInvalid = Outcome(Err(Fault(Fault::Invalid{})));

TEST(SmtpTest, APasswordTestStoresTheSettingsUnderANewHandle) {
  Rig r;
  r.script->size = std::optional<std::uint64_t>(52'428'800);
  auto t = smtp_test();
  t.user = "sender";
  ASSERT_EQ(r.run(command(std::move(t))), kConfigured);
  EXPECT_EQ(r.script->right_password, std::vector<bool>{true});
  EXPECT_EQ(r.script->users, std::vector<std::string>{"sender"});
  EXPECT_EQ(*r.sent_seen, std::vector<std::string>{"mail mail:sent append"});
  const std::string handle = r.text("SELECT credential FROM smtp_settings WHERE a='mail'");
  EXPECT_EQ(handle.size(), 36u);
  EXPECT_NE(handle, kOldHandle);
  EXPECT_EQ(r.settings_line(), "smtp.example.com 587 1 sender " + handle + " mail:sent 1");
  // The new password is kept under the new handle; the old one is gone.
  EXPECT_TRUE(r.stored(handle));
  EXPECT_FALSE(r.stored(kOldHandle));
  EXPECT_EQ(r.count("SELECT count(*) FROM pending_credential"), 0);
  EXPECT_EQ(r.count("SELECT size FROM smtp_size WHERE a='mail'"), 52'428'800);
  EXPECT_EQ(r.count("SELECT public_only&2 FROM imap_accounts WHERE a='mail'"), 0);
}

TEST(SmtpTest, TheAccountsOwnServerNeedsNoPassword) {
  Rig r;
  r.script->password = std::string(kImapPassword);
  auto t = smtp_test("SMTP.example.com", std::nullopt);
  t.append = false;
  t.sent = "Copies";
  ASSERT_EQ(r.run(command(std::move(t))), kConfigured);
  // It signs in with the IMAP password and keeps none of its own.
  EXPECT_EQ(r.script->right_password, std::vector<bool>{true});
  EXPECT_EQ(*r.sent_seen, std::vector<std::string>{"mail mail:copies examine"});
  EXPECT_EQ(r.settings_line(), "SMTP.example.com 587 1 me@example.com - mail:copies 2");
  EXPECT_FALSE(r.stored(kOldHandle));
  // A server that announces no size is stored as such.
  EXPECT_EQ(r.count("SELECT count(*) FROM smtp_size WHERE a='mail' AND size IS NULL"), 1);
}

// A Microsoft account tested without a password signs in with an access
// token of its own sign-in, as its deliveries do.
TEST(SmtpTest, AMicrosoftAccountSignsInWithItsAccessToken) {
  constexpr std::string_view kToken = "ms-access-token-5e1f";
  Rig r;
  ASSERT_TRUE(r.rig.sql(R"(UPDATE imap_accounts SET oauth='{"app":"abcdef123456","tenant":"t"}' WHERE a='mail')"));
  microsoft::keep_access("mail", SecretText(kToken), std::chrono::steady_clock::now() + std::chrono::hours(1));
  r.script->password = std::string(kToken);
  const Outcome tested = r.run(command(smtp_test("smtp.office365.com", std::nullopt)));
  microsoft::forget_access("mail");
  ASSERT_EQ(tested, kConfigured);
  EXPECT_EQ(r.script->right_password, std::vector<bool>{true});
  EXPECT_EQ(r.script->oauth, std::vector<bool>{true});
  // No password of its own is kept: deliveries take a fresh token.
  EXPECT_EQ(r.settings_line(), "smtp.office365.com 587 1 me@example.com - mail:sent 1");
  EXPECT_FALSE(r.stored(kOldHandle));

  // A password typed for the test is offered as a password.
  Rig typed;
  ASSERT_TRUE(typed.rig.sql(R"(UPDATE imap_accounts SET oauth='{"app":"abcdef123456","tenant":"t"}' WHERE a='mail')"));
  ASSERT_EQ(typed.run(command(smtp_test("smtp.office365.com"))), kConfigured);
  EXPECT_EQ(typed.script->right_password, std::vector<bool>{true});
  EXPECT_EQ(typed.script->oauth, std::vector<bool>{false});
}

TEST(SmtpTest, RefusalsAnswerAtOnceAndTryNothing) {
  struct Case {
    const char* name;
    std::function<cmd::TestSmtp()> command;
    api::Asker asker;
    Outcome answer;
  };
  auto with = [](auto change) {
    auto t = smtp_test();
    change(t);
    return t;
  };
  const Outcome already = Err(testing::provider_fault(FailureKind::Permission, "smtpAlreadySet", 0));
  const std::vector<Case> cases = {
      {"no password for another server", [] { return smtp_test("smtp.other.org", std::nullopt); },
       api::Asker::Local, Err(testing::provider_fault(FailureKind::Permission, "smtpPasswordNeeded", 0))},
      {"a remote asker and another host", [] { return smtp_test("smtp.other.org"); }, api::Asker::Remote, already},
      {"a remote asker and another port", [&] { return with([](auto& t) { t.host = "smtp.example.com"; }); },
       api::Asker::Remote, already},
      {"a remote asker and another security",
       [&] {
         return with([](auto& t) {
           t.port = 465;
           t.tls = Tls::Starttls;
         });
       },
       api::Asker::Remote, already},
      {"a remote asker and another user",
       [&] {
         return with([](auto& t) {
           t.port = 465;
           t.tls = Tls::Implicit;
           t.user = "someone";
         });
       },
       api::Asker::Remote, already},
      {"a remote asker without a password", [] { return smtp_test("smtp.example.com", std::nullopt); },
       api::Asker::Remote, kInvalid},
      {"an unusable host", [] { return smtp_test("smtp.example.com/x"); }, api::Asker::Local, kInvalid},
      {"port 0", [&] { return with([](auto& t) { t.port = 0; }); }, api::Asker::Local, kInvalid},
      {"the inbox as Sent", [&] { return with([](auto& t) { t.sent = "Inbox"; }); }, api::Asker::Local, kInvalid},
      {"the trash as Sent", [&] { return with([](auto& t) { t.sent = "mail:trash"; }); }, api::Asker::Local,
       kInvalid},
      {"junk as Sent", [&] { return with([](auto& t) { t.sent = "Junk"; }); }, api::Asker::Local, kInvalid},
      {"all mail as Sent", [&] { return with([](auto& t) { t.sent = "All"; }); }, api::Asker::Local, kInvalid},
      {"an unknown mailbox", [&] { return with([](auto& t) { t.sent = "Nowhere"; }); }, api::Asker::Local,
       kInvalid},
      {"not an IMAP account", [&] { return with([](auto& t) { t.account = "elsewhere"; }); }, api::Asker::Local,
       kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    EXPECT_EQ(r.run(command(c.command()), c.asker), c.answer);
    EXPECT_EQ(r.script->opens, 0);
    EXPECT_EQ(r.settings_line(), kStored);
  }
}

TEST(SmtpTest, RestrictedAskersRetryTheStoredServerGuarded) {
  Rig r;
  auto t = smtp_test("SMTP.Example.COM");
  t.port = 465;
  t.tls = Tls::Implicit;
  ASSERT_EQ(r.run(command(std::move(t)), api::Asker::Remote), kConfigured);
  EXPECT_EQ(r.script->resolved, 1);
  EXPECT_EQ(r.script->pinned, std::vector<std::optional<std::string>>{"203.0.113.7"});
  // Settings a restricted asker stored reach only public addresses.
  EXPECT_EQ(r.count("SELECT public_only&2 FROM imap_accounts WHERE a='mail'"), 2);
  EXPECT_EQ(r.count("SELECT count(*) FROM smtp_settings WHERE host='SMTP.Example.COM' AND credential<>'" +
                    std::string(kOldHandle) + "'"),
            1);
}

TEST(SmtpTest, JobFailuresAnswerTheirFaultAndStoreNothing) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> set;
    Outcome answer;
  };
  const std::vector<Case> cases = {
      {"a refused sign-in",
       [](Rig& r) {
         r.script->signed_in = Err(smtp::SmtpError{535, "no"});
       },
       Err(Fault(Fault::AuthRequired{}))},
      {"an unreachable server", [](Rig& r) { r.script->signed_in = false; }, Err(Fault(Fault::Offline{}))},
      {"a timed-out connection",
       [](Rig& r) {
         r.script->signed_in = Err(smtp::SmtpError{std::nullopt, "timed out"});
         r.script->classified = SourceError(SourceError::Offline{});
       },
       Err(Fault(Fault::Offline{}))},
      {"a Sent mailbox opened read-only", [](Rig& r) { *r.sent_answer = SourceError(SourceError::Refused{}); },
       Err(Fault(Fault::ServerRefused{}))},
      {"a Sent mailbox the server does not list", [](Rig& r) { *r.sent_answer = SourceError(SourceError::Gone{}); },
       Err(Fault(Fault::Stale{}))},
      {"no outgoing client", [](Rig& r) { r.w().accounts().setup().smtp.reset(); }, Err(Fault(Fault::Offline{}))},
      {"no look at the Sent mailbox", [](Rig& r) { r.w().accounts().setup().sent_check = nullptr; },
       Err(Fault(Fault::Offline{}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.set(r);
    EXPECT_EQ(r.run(command(smtp_test())), c.answer);
    EXPECT_EQ(r.settings_line(), kStored);
    EXPECT_TRUE(r.stored(kOldHandle));
    EXPECT_EQ(r.count("SELECT count(*) FROM smtp_size"), 0);
  }
}

TEST(SmtpTest, AResultThatWentStaleStoresNothing) {
  struct Case {
    const char* name;
    api::Asker asker;
    std::function<void(Rig&)> meanwhile;
  };
  const std::vector<Case> cases = {
      {"the account watched anew", api::Asker::Local, [](Rig& r) { r.w().accounts().track("mail"); }},
      {"the account removed", api::Asker::Local, [](Rig& r) { r.w().sync().runs().watches.erase("mail"); }},
      {"stored settings changed under a restricted asker", api::Asker::Remote,
       [](Rig& r) { ASSERT_TRUE(r.rig.sql("UPDATE smtp_settings SET sent='mail:copies' WHERE a='mail'")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto t = smtp_test();
    t.port = 465;
    t.tls = Tls::Implicit;
    auto [tx, rx] = orvel_core::task::oneshot<Outcome>();
    const std::uint64_t id = r.w().ask(std::move(tx));
    EXPECT_FALSE(r.start(command(std::move(t)), id, c.asker));
    c.meanwhile(r);
    r.drain();
    auto got = rx.try_take();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Outcome(Err(Fault(Fault::Stale{}))));
    EXPECT_TRUE(r.stored(kOldHandle));
    EXPECT_EQ(r.count("SELECT count(*) FROM smtp_size"), 0);
    // The password of the test is kept nowhere.
    EXPECT_EQ(r.count("SELECT count(*) FROM smtp_settings WHERE credential<>'" + std::string(kOldHandle) + "'"), 0);
  }
}

// Every value that held the test's password is wiped when the job ends,
// whichever way: stored after it signed in, refused, or aborted while the
// server was still answering.
TEST(SmtpTest, ThePasswordIsWipedOnEveryPath) {
  struct Case {
    const char* name;
    orvel_core::Result<bool, smtp::SmtpError> signed_in;
    bool abort;
  };
  const std::vector<Case> cases = {
      {"signed in", true, false},
      {"refused", Err(smtp::SmtpError{535, "no"}), false},
      {"aborted", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.script->signed_in = c.signed_in;
    auto [held_tx, held_rx] = orvel_core::task::oneshot<int>();
    if (c.abort) r.script->hold = std::move(held_rx);
    auto script = r.script;
    r.expect_secret_wiped(command(smtp_test()), kPassword, c.abort, [script] { return script->holding.load(); });
    EXPECT_EQ(r.settings_line() == kStored, !c.signed_in || !*c.signed_in || c.abort);
  }
}

TEST(SmtpTest, ThePasswordAppearsInNoLogLineAndNoAnswer) {
  Rig r;
  r.script->signed_in = Err(smtp::SmtpError{535, "bad"});
  auto got = r.run(command(smtp_test()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().find(kPassword), std::string::npos);
  r.script->signed_in = true;
  ASSERT_EQ(r.run(command(smtp_test())), kConfigured);
  for (const auto& line : log::recent_log()) {
    EXPECT_EQ(line.detail.find(kPassword), std::string::npos);
    EXPECT_EQ(line.detail.find(kImapPassword), std::string::npos);
  }
}

}  // namespace smtp_trial_test
}  // namespace orvel_engine::worker
