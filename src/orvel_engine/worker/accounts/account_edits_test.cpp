// Changes to a stored account: renaming and removing it, its settings,
// its secrets kept out of answers and logs, and a Gmail account's identities.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "orvel_engine/worker/accounts/account_commands_testing.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_engine::worker {
namespace account_edits_test {

using namespace account_commands_testing;

TEST(RenameAccount, RenamesAndAnnouncesTheDirectory) {
  struct Case {
    const char* name;
    std::string account;
    std::string new_name;
    Outcome want;
  };
  const std::vector<Case> cases = {
      {"by id", "mail", "Office", Outcome(Answer(Answer::Configured{}))},
      {"by name", "Work", "Office", Outcome(Answer(Answer::Configured{}))},
      {"no such account", "nobody", "Office", kInvalid},
      {"an unusable name", "mail", " Office", kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.imap_account();
    r.notices();
    EXPECT_EQ(r.run(cmd::Command(cmd::RenameAccount{c.account, c.new_name})), c.want);
    const bool renamed = static_cast<bool>(c.want);
    EXPECT_EQ(r.count("SELECT count(*) FROM accounts WHERE id='mail' AND name='Office'"), renamed ? 1 : 0);
    r.w().flush_change();
    const auto changes = r.rig.changes();
    if (renamed) {
      ASSERT_EQ(changes.size(), 1u);
      EXPECT_TRUE(changes[0].directory);
      EXPECT_EQ(changes[0].accounts, std::vector<std::string>{"mail"});
    } else {
      EXPECT_TRUE(changes.empty());
    }
  }
}

TEST(RemoveAccount, TakesTheAccountItsWatchAndItsSecrets) {
  Rig r;
  r.imap_account();
  // A request waits for the account's sync run.
  auto [tx, rx] = task::oneshot<Outcome>();
  const std::uint64_t waiting = r.w().ask(std::move(tx));
  r.w().sync().runs().watches.at("mail").asked = waiting;
  r.notices();
  EXPECT_EQ(r.run(cmd::Command(cmd::Remove{"Work"})), Outcome(Answer(Answer::Removed{})));
  auto stale = rx.try_take();
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, Outcome(Err(Fault(Fault::Stale{}))));
  EXPECT_FALSE(r.w().sync().runs().watches.contains("mail"));
  EXPECT_EQ(r.count("SELECT count(*) FROM accounts WHERE id='mail'"), 0);
  EXPECT_FALSE(r.stored(kImapHandle));
  EXPECT_FALSE(r.stored(kSmtpHandle));
  EXPECT_EQ(r.count("SELECT count(*) FROM pending_credential"), 0);
  bool removed = false;
  for (const auto& n : r.notices())
    if (const auto* a = std::get_if<Notice::Account>(&n.v))
      removed = removed || (a->account == "mail" && std::holds_alternative<orvel_api::accounts::SyncState::Removed>(a->state.v));
  EXPECT_TRUE(removed);
  // Nothing is left to remove.
  EXPECT_EQ(r.run(cmd::Command(cmd::Remove{"mail"})), kInvalid);
}

TEST(RemoveAccount, CredentialTroubleStopsAtItsStep) {
  struct Case {
    const char* name;
    bool files;
    bool imap_secret;
    bool smtp_secret;
    Outcome want;
    bool account_gone;
  };
  const std::vector<Case> cases = {
      // The account's own secret must go first; the account stays.
      {"its secret is missing", true, false, true, Outcome(Err(Fault(Fault::Credentials{}))), false},
      {"no credential store at all", false, false, false, Outcome(Err(Fault(Fault::Credentials{}))), false},
      // The outgoing password goes last: the account is already removed.
      {"the outgoing secret is missing", true, true, false, Outcome(Err(Fault(Fault::Credentials{}))), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.files);
    r.imap_account(c.files && c.imap_secret, c.files && c.smtp_secret);
    EXPECT_EQ(r.run(cmd::Command(cmd::Remove{"mail"})), c.want);
    EXPECT_EQ(r.count("SELECT count(*) FROM accounts WHERE id='mail'"), c.account_gone ? 0 : 1);
    EXPECT_EQ(r.w().sync().runs().watches.contains("mail"), !c.account_gone);
    if (c.account_gone) {
      EXPECT_EQ(r.count("SELECT count(*) FROM pending_credential"), 1);
    }
  }
}

TEST(RemoveAccount, TheLastAccountOfADemonstrationProfileBringsTheDemoBack) {
  for (bool demo : {false, true}) {
    SCOPED_TRACE(demo ? "demonstration profile" : "normal profile");
    Rig r;
    ASSERT_TRUE(r.w().store.schema_steps().init_credentials());
    ASSERT_TRUE(r.w().store.ensure_demo(20261125, orvel_core::time::now_ms(), 0));
    r.w().settings.demo = demo;
    r.imap_account();
    EXPECT_EQ(r.run(cmd::Command(cmd::Remove{"mail"})), Outcome(Answer(Answer::Removed{})));
    EXPECT_EQ(r.count("SELECT count(*) FROM accounts WHERE kind='synthetic'") > 0, demo);
  }
}

TEST(AccountSettings, IdentityAndChecks) {
  Rig r;
  r.imap_account();
  EXPECT_EQ(r.run(cmd::Command(cmd::SetImapIdentity{"mail", MailIdentity{"Me Too", "too@example.com"}})),
            Outcome(Answer(Answer::Configured{})));
  EXPECT_EQ(r.count("SELECT count(*) FROM accounts WHERE identity_name='Me Too' AND endpoint='too@example.com'"), 1);
  for (auto bad : {MailIdentity{"", "a@example.com"}, MailIdentity{"A", "a @example.com"}}) {
    EXPECT_EQ(r.run(cmd::Command(cmd::SetImapIdentity{"mail", bad})), kInvalid);
  }
  EXPECT_EQ(r.run(cmd::Command(cmd::SetImapIdentity{"nobody", MailIdentity{"A", "a@example.com"}})), kInvalid);
  EXPECT_EQ(r.count("SELECT count(*) FROM accounts WHERE endpoint='a@example.com'"), 0);

  // The reason of a failed check is kept to its first 512 characters.
  std::string why;
  for (int i = 0; i < 600; ++i) why += "\xC3\xA9";
  EXPECT_EQ(r.run(cmd::Command(cmd::NoteIdentityCheck{"mail", "too@example.com", false, why})),
            Outcome(Answer(Answer::Configured{})));
  EXPECT_EQ(r.count("SELECT length(why) FROM identity_check WHERE a='mail'"), 512);
  EXPECT_EQ(r.run(cmd::Command(cmd::NoteIdentityCheck{"nobody", "too@example.com", true, std::nullopt})), kInvalid);

  // An IMAP account's identities are counted without network work.
  auto counted = r.run(cmd::Command(cmd::RefreshIdentities{"mail"}));
  ASSERT_TRUE(counted);
  EXPECT_TRUE(std::holds_alternative<Answer::Count>(counted->v));
}

TEST(AccountSettings, ProviderFactsAreForImapAccountsOnly) {
  Rig r;
  r.imap_account();
  ASSERT_TRUE(r.rig.sql("INSERT INTO accounts VALUES('g','g@gmail.example','google','G','g@gmail.example',0,'labels',1);"
                        "INSERT INTO google_accounts(a,config_path,credential) VALUES('g','c.json','cg');"));
  auto facts = r.run(cmd::Command(cmd::ProviderFacts{"g"}));
  ASSERT_FALSE(facts);
  EXPECT_EQ(facts.error().code(), "factsImapOnly");
  EXPECT_EQ(r.run(cmd::Command(cmd::ProviderFacts{"nobody"})), kInvalid);
}

TEST(AccountSettings, WriteFoldersOnlyWhereWritesAreSafe) {
  struct Case {
    const char* name;
    bool fixture;
    bool fixture_file;
    std::string host;
    bool copy;
    std::string account;
    Outcome want;
  };
  // Past these checks the folders are listed on the server; without an IMAP
  // client it counts as unreachable, and this build keeps no test profile's
  // secrets.
  const std::vector<Case> cases = {
      {"a normal profile", false, false, "imap.example.com", false, "mail", Outcome(Err(Fault(Fault::Offline{})))},
      {"a test profile's own server", true, true, "127.0.0.1", false, "mail",
       Outcome(Err(Fault(Fault::Credentials{})))},
      {"a test profile without a fixture secret", true, false, "127.0.0.1", false, "mail",
       Outcome(Err(Fault(Fault::ReadOnly{})))},
      {"a test profile and a remote server", true, true, "imap.example.com", false, "mail",
       Outcome(Err(Fault(Fault::ReadOnly{})))},
      {"a profile copy", false, false, "imap.example.com", true, "mail", Outcome(Err(Fault(Fault::ReadOnly{})))},
      {"no such account", false, false, "imap.example.com", false, "nobody", kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.imap_account();
    ASSERT_TRUE(r.rig.sql("UPDATE imap_accounts SET host='" + c.host + "',fixture_file=" +
                          (c.fixture_file ? "1" : "0")));
    r.w().accounts().providers().sessions.reset();
    r.w().settings.fixture = c.fixture;
    if (c.copy) api::set_profile_copy("elsewhere");
    EXPECT_EQ(r.run(cmd::Command(cmd::ConfigureImapWrites{c.account, "mail:box:A", std::nullopt})), c.want);
    api::set_profile_copy(std::nullopt);
  }
}

TEST(AccountSettings, LoopbackHosts) {
  for (std::string_view host : {"localhost", "LOCALHOST", "127.0.0.1", "127.9.8.7", "::1", "[::1]"})
    EXPECT_TRUE(loopback_host(host)) << host;
  for (std::string_view host : {"", "localhost.example.com", "128.0.0.1", "10.0.0.1", "::2", "[::1", "imap.example.com"})
    EXPECT_FALSE(loopback_host(host)) << host;
}

TEST(RemoveAccount, AGoogleAccountGoesWithItsStoredCredential) {
  constexpr std::string_view kGoogleHandle = "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff";
  for (bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "credential stored" : "credential missing");
    Rig r;
    ASSERT_TRUE(r.rig.sql("INSERT INTO accounts VALUES('g','g@gmail.example','google','G','g@gmail.example',0,"
                          "'labels',1);"
                          "INSERT INTO google_accounts(a,config_path,credential) VALUES('g','c.json','" +
                          std::string(kGoogleHandle) + "');"));
    if (stored) r.put(kGoogleHandle);
    r.w().accounts().track("g");
    // The send-as refresh asks Gmail, which this rig never reaches: it fails.
    EXPECT_FALSE(r.run(cmd::Command(cmd::RefreshIdentities{"g"})).has_value());
    EXPECT_EQ(r.run(cmd::Command(cmd::Remove{"g@gmail.example"})),
              stored ? Outcome(Answer(Answer::Removed{})) : Outcome(Err(Fault(Fault::Credentials{}))));
    EXPECT_EQ(r.count("SELECT count(*) FROM accounts WHERE id='g'"), stored ? 0 : 1);
    EXPECT_FALSE(r.stored(kGoogleHandle));
    if (!stored) {
      r.w().sync().runs().watches.erase("g");
      EXPECT_EQ(r.run(cmd::Command(cmd::RefreshIdentities{"g"})), Outcome(Err(Fault(Fault::Stale{}))));
    }
  }
}

// A password handed to the account commands appears in no answer and in no
// engine log line, whichever way the command fails.
TEST(AccountSecrets, APasswordIsInNoAnswerAndNoLogLine) {
  struct Case {
    const char* name;
    std::function<cmd::Command()> command;
    std::function<void(Rig&)> before = [](Rig&) {};
  };
  auto in = [](auto change) {
    ImapInput i = imap();
    change(i);
    return i;
  };
  const std::vector<Case> cases = {
      {"refused settings", [&] { return test_imap(in([](ImapInput& i) { i.port = 0; })); }},
      {"a test authority", [&] { return add_imap(in([](ImapInput& i) { i.test_ca = "ca.pem"; })); }},
      {"an existing account", [&] { return add_imap(imap("Work")); }},
      {"a failed connection", [&] { return test_imap(imap()); },
       [](Rig& r) { r.server->refuse = SourceError(SourceError::Credentials{}); }},
      {"a refused server", [&] { return prepare(imap()); },
       [](Rig& r) { r.server->refuse = SourceError(SourceError::Refused{}); }},
      {"an add the engine cannot save yet", [&] { return add_imap(imap()); }},
      {"a prepared set-up added", [&] { return prepare(imap()); }, [](Rig&) {}},
      {"too many prepared set-ups", [&] { return prepare(imap()); },
       [](Rig& r) {
         // Fills the prepared set-ups: the case reads the answer to the one after them.
         for (int i = 0; i < 4; ++i) static_cast<void>(r.run(prepare(imap("p" + std::to_string(i)))));
       }},
      {"a new password with a line feed",
       [&] {
         return cmd::Command(cmd::SetImapPassword{"mail", SecretText(std::string(kPassword) + "\r\n")});
       }},
      {"a new password for nobody",
       [&] {
         return cmd::Command(cmd::SetImapPassword{"nobody", SecretText(kPassword)});
       }},
      {"a new password the engine cannot try yet",
       [&] {
         return cmd::Command(cmd::SetImapPassword{"mail", SecretText(kPassword)});
       },
       [](Rig& r) { r.w().accounts().providers().sessions.reset(); }},
      {"a remote asker", [&] { return add_imap(imap()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.imap_account();
    c.before(r);
    Outcome got = r.run(c.command(), std::string_view(c.name) == "a remote asker" ? api::Asker::Remote : api::Asker::Local);
    if (std::string_view(c.name) == "a prepared set-up added" && got) {
      got = r.run(cmd::Command(cmd::AddPrepared{prepared_key(got)}));
    }
    ASSERT_FALSE(got);
    const Fault& f = got.error();
    for (const std::string& text : {f.message(), f.code(), log::display(f)})
      EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    for (const auto& line : log::recent_log()) {
      EXPECT_EQ(line.detail.find(kPassword), std::string::npos) << line.label << ": " << line.detail;
      EXPECT_EQ(std::string(line.label).find(kPassword), std::string::npos);
    }
  }
  // The settings, password and all, are held only while a set-up is kept.
  Rig r;
  auto key = prepared_key(r.run(prepare(imap())));
  auto kept = r.w().accounts().setup().take_prepared(key);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->input.password.expose(), kPassword);
}

// A Gmail source that knows the account's send-as identities.
class SendAsSource : public orvel_source::Source {
 public:
  orvel_source::Pending<orvel_source::Discovery> discover() override { co_return orvel_source::Discovery{}; }
  orvel_source::Pending<orvel_source::ChangePage> pull(orvel_source::PullRequest) override {
    co_return orvel_source::ChangePage{};
  }
  orvel_source::Pending<orvel_source::PartWrite> hydrate(orvel_source::PartRequest, orvel_source::PartSink&) override {
    co_return Err(orvel_source::SourceError(orvel_source::SourceError::Unsupported{}));
  }
  orvel_source::Pending<orvel_source::PartWrite> fetch_part(orvel_source::PartRequest,
                                                            orvel_source::PartSink&) override {
    co_return Err(orvel_source::SourceError(orvel_source::SourceError::Unsupported{}));
  }
  orvel_source::Pending<orvel_source::ApplyReport> apply(orvel_source::BoundOperation) override {
    co_return Err(orvel_source::SourceError(orvel_source::SourceError::Unsupported{}));
  }
  orvel_source::Pending<std::vector<orvel_source::SendAs>> send_as() override {
    std::vector<orvel_source::SendAs> out(2);
    out[0].address = "g@gmail.example";
    out[1].address = "alias@example.org";
    co_return out;
  }
};

// Gives SendAsSource as the Gmail account's source, or fails as told;
// counts the openings.
class SendAsOpener : public SourceOpener {
 public:
  asio::awaitable<orvel_core::Result<std::unique_ptr<orvel_source::Source>, Fault>> source(
      const Remote& remote, const std::filesystem::path&) override {
    ++opened;
    EXPECT_EQ(remote.kind, Remote::Kind::Gmail);
    if (refuse) co_return Err(*refuse);
    co_return std::unique_ptr<orvel_source::Source>(std::make_unique<SendAsSource>());
  }
  std::optional<Fault> refuse;
  int opened = 0;
};

// A Gmail account's send-as list is read from Gmail in a job, and saved only
// for the account as it was when the job started.
TEST(AccountSettings, AGmailAccountsIdentitiesAreReadFromGmail) {
  Rig r;
  ASSERT_TRUE(r.rig.sql("INSERT INTO accounts VALUES('g','g@gmail.example','google','G','g@gmail.example',0,'labels',1);"
                        "INSERT INTO google_accounts(a,config_path,credential) VALUES('g','c.json','cg');"));
  r.w().accounts().track("g");
  auto opener = std::make_shared<SendAsOpener>();
  r.w().sync().runs().set_opener(opener);
  struct Case {
    const char* name;
    std::optional<Fault> refuse;
    Outcome want;
  };
  const std::vector<Case> cases = {
      {"read and saved", std::nullopt, Outcome(Answer(Answer::Count{2}))},
      {"a refused opening is the answer", Fault(Fault::AuthRequired{}), Outcome(Err(Fault(Fault::AuthRequired{})))},
  };
  int opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opener->refuse = c.refuse;
    EXPECT_EQ(r.run(cmd::Command(cmd::RefreshIdentities{"g"})), c.want);
    EXPECT_EQ(opener->opened, ++opened);
  }
  // An account set up again meanwhile drops the list it asked for.
  opener->refuse.reset();
  auto [tx, rx] = orvel_core::task::oneshot<Outcome>();
  const std::uint64_t id = r.w().ask(std::move(tx));
  EXPECT_FALSE(r.start(cmd::Command(cmd::RefreshIdentities{"g"}), id, api::Asker::Local));
  r.w().accounts().track("g");
  r.drain();
  auto got = rx.try_take();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Outcome(Err(Fault(Fault::Stale{}))));
}

}  // namespace account_edits_test
}  // namespace orvel_engine::worker
