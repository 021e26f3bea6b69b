#include <gtest/gtest.h>

#include <filesystem>

#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/imap_testing.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"
#include "orvel_engine/worker/accounts/smtp_testing.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_store/accounts/account_book.hpp"

namespace orvel_engine::worker {
namespace save_imap_test {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
namespace task = orvel_core::task;
using orvel_api::accounts::AccountInput;
using orvel_api::accounts::ImapInput;
using orvel_api::accounts::MailIdentity;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::SecretText;

constexpr std::string_view kPassword = "S4ved-Passw0rd-91c2";

ImapInput imap(std::string name = "work") { return testing::imap_input(std::move(name), kPassword); }

// What the stand-in server shows: an inbox and a Sent folder, under an id
// of the server's own.
ImapDialed found() {
  ImapDialed d;
  d.discovery.account = "server-side";
  d.discovery.name = "Server";
  d.discovery.kind = "imap";
  d.discovery.identity = {"Server Name", std::nullopt};
  d.discovery.collections = {{"INBOX", "Inbox", orvel_source::CollectionRole::Inbox},
                             {"Sent", "Sent", orvel_source::CollectionRole::Sent}};
  d.caps = "IMAP4rev1 IDLE MOVE";
  return d;
}

// The account rig with the tables an IMAP account needs, a stand-in IMAP
// server that shows `found()`, and a resolver that finds public addresses.
struct Rig : testing::ImapAccountRig {
  Rig() {
    w().accounts().providers().sessions = testing::discovering(found().discovery, {"IMAP4rev1", "IDLE", "MOVE"});
    w().accounts().providers().resolver =
        std::make_shared<testing::ScriptedResolver>(std::make_shared<testing::SmtpScript>());
  }
  std::size_t secret_files() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(w().profile / secrets::kFilesFolder)) {
      (void)e;
      ++n;
    }
    return n;
  }
};

cmd::Command add(ImapInput in) { return cmd::Command(cmd::Add{AccountInput(AccountInput::Imap{std::move(in)})}); }
cmd::Command prepare(ImapInput in, std::optional<MailIdentity> identity = std::nullopt) {
  return cmd::Command(cmd::PrepareImap{std::move(in), std::move(identity)});
}
orvel_api::accounts::TestedImap key_of(const Outcome& o) {
  const auto* p = o ? std::get_if<Answer::Prepared>(&o->v) : nullptr;
  EXPECT_TRUE(p);
  return p ? p->value : orvel_api::accounts::TestedImap{};
}

const Outcome kConnected = Outcome(Answer(Answer::Connected{}));

TEST(SaveImap, AnAddStoresTheAccountItsPasswordAndItsMailboxes) {
  struct Case {
    const char* name;
    api::Asker asker;
    bool receive_only;
    bool starttls;
    std::int64_t bits;
  };
  const std::vector<Case> cases = {
      {"a local asker", api::Asker::Local, false, false, 0},
      {"a remote asker", api::Asker::Remote, false, true, 1},
      {"receiving only", api::Asker::Local, true, false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto in = imap();
    in.receive_only = c.receive_only;
    if (c.starttls) in.tls = orvel_api::provider::Tls::Starttls;
    in.smtp = orvel_api::accounts::SmtpServer{"smtp.example.com", 465};
    ASSERT_EQ(r.run(add(std::move(in)), c.asker), kConnected);
    auto stored = r.w().store.account_book().imap_accounts();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    const auto& a = (*stored)[0];
    EXPECT_EQ(a.a, "work");  // the key chosen for the name, not the server's id
    EXPECT_EQ(a.name, "work");
    EXPECT_EQ(a.tls, c.starttls ? "starttls" : "implicit");
    EXPECT_EQ(a.username, "me@example.com");
    EXPECT_EQ(a.server_caps, "IMAP4rev1 IDLE MOVE");
    EXPECT_FALSE(a.fixture_file);
    EXPECT_EQ(a.imap_public_only, c.asker == api::Asker::Remote);
    EXPECT_EQ(r.count("SELECT coalesce(public_only,0) FROM imap_accounts"), c.bits);
    // A fresh version 4 UUID names the secret.
    ASSERT_EQ(a.credential.size(), 36u);
    EXPECT_EQ(a.credential[14], '4');
    auto item = secrets::open(r.w().profile, a.credential, a.host, false, false);
    ASSERT_TRUE(item);
    auto secret = (*item)->get();
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->expose(), kPassword);
    EXPECT_EQ(r.count("SELECT count(*) FROM pending_credential"), 0);
    // The user name is a mail address, so it is the address the account
    // sends as; the display name stays the server's.
    EXPECT_EQ(r.text("SELECT identity_name||'|'||endpoint FROM accounts WHERE id='work'"),
              "Server Name|me@example.com");
    EXPECT_EQ(r.count("SELECT count(*) FROM collections WHERE a='work'"), 2);
    EXPECT_TRUE(r.w().sync().runs().watches.contains("work"));
  }
}

TEST(SaveImap, APreparedSetUpIsSavedOnceWithItsIdentity) {
  Rig r;
  auto key = key_of(r.run(prepare(imap(), MailIdentity{"Me Myself", "me.myself@example.org"})));
  EXPECT_EQ(r.count("SELECT count(*) FROM accounts"), 0);
  ASSERT_EQ(r.run(cmd::Command(cmd::AddPrepared{key})), kConnected);
  EXPECT_EQ(r.text("SELECT identity_name||'|'||endpoint FROM accounts WHERE id='work'"),
            "Me Myself|me.myself@example.org");
  // The set-up is gone once taken.
  EXPECT_EQ(r.run(cmd::Command(cmd::AddPrepared{key})), Outcome(Err(Fault(Fault::Stale{}))));
  EXPECT_EQ(r.count("SELECT count(*) FROM imap_accounts"), 1);
  EXPECT_EQ(r.secret_files(), 1u);
}

// A name taken between the test of the settings and their saving is refused
// with nothing stored.
TEST(SaveImap, ANameTakenMeanwhileStoresNothing) {
  struct Case {
    const char* name;
    std::string sql;
    Fault fault;
  };
  const std::vector<Case> cases = {
      {"an IMAP account of that name",
       "INSERT INTO accounts VALUES('other','work','imap','Me',NULL,0,'folders',1);"
       "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
       "VALUES('other','imap.example.net',993,'implicit','u',NULL,'c-other',0,'IMAP4rev1');",
       Fault(Fault::Invalid{})},
      {"a Google account of that id",
       "INSERT INTO accounts VALUES('work','Mine','google','Me','me@gmail.example',0,'labels',1);"
       "INSERT INTO google_accounts(a,config_path,credential) VALUES('work','c.json','c-g');",
       Fault(Fault::Invalid{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto key = key_of(r.run(prepare(imap())));
    ASSERT_TRUE(r.rig.sql(c.sql));
    const auto before = r.count("SELECT count(*) FROM accounts");
    EXPECT_EQ(r.run(cmd::Command(cmd::AddPrepared{key})), Outcome(Err(c.fault)));
    EXPECT_EQ(r.count("SELECT count(*) FROM accounts"), before);
    EXPECT_EQ(r.count("SELECT count(*) FROM pending_credential"), 0);
    EXPECT_EQ(r.secret_files(), 0u);
  }
}

// A registration that fails takes its secret and reservation back.
TEST(SaveImap, AFailedRegistrationLeavesNoSecret) {
  Rig r;
  auto key = key_of(r.run(prepare(imap())));
  // A row under the key, but no IMAP account of that id or name.
  ASSERT_TRUE(r.rig.sql("INSERT INTO accounts VALUES('work','Left over','synthetic','Me',NULL,0,'folders',1);"));
  auto got = r.run(cmd::Command(cmd::AddPrepared{key}));
  ASSERT_FALSE(got);
  EXPECT_EQ(r.count("SELECT count(*) FROM imap_accounts"), 0);
  EXPECT_EQ(r.count("SELECT count(*) FROM pending_credential"), 0);
  EXPECT_EQ(r.secret_files(), 0u);
  EXPECT_FALSE(r.w().sync().runs().watches.contains("work"));
}

// The outgoing server given with the account is kept as the sending
// set-up's first try, even when the account itself is refused.
TEST(SaveImap, TheOutgoingServerGivenIsKeptAsAHint) {
  struct Case {
    const char* name;
    bool public_only;
    bool taken;  // an IMAP account of that name exists
    bool chosen;
  };
  const std::vector<Case> cases = {
      {"saved", false, false, true},
      {"saved, public servers only", true, false, false},
      {"refused", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    if (c.taken) {
      ASSERT_TRUE(r.rig.sql(
          "INSERT INTO accounts VALUES('other','work','imap','Me',NULL,0,'folders',1);"
          "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
          "VALUES('other','imap.example.net',993,'implicit','u',NULL,'c-other',0,'IMAP4rev1');"));
    }
    auto in = imap();
    in.smtp = orvel_api::accounts::SmtpServer{"smtp.example.com", 587, orvel_api::provider::Tls::Starttls, true};
    auto dialed = found();
    dialed.discovery.account = "work";
    auto saved = r.w().accounts().save(std::move(in), dialed.discovery, dialed.caps, c.public_only);
    EXPECT_EQ(static_cast<bool>(saved), !c.taken);
    const auto& hints = r.w().accounts().outgoing().hints;
    ASSERT_TRUE(hints.contains("work"));
    EXPECT_EQ(hints.at("work"),
              (orvel_api::accounts::SmtpServer{"smtp.example.com", 587, orvel_api::provider::Tls::Starttls, c.chosen}));
  }
  // Without an outgoing server no hint is made.
  Rig r;
  auto dialed = found();
  dialed.discovery.account = "work";
  ASSERT_TRUE(r.w().accounts().save(imap(), dialed.discovery, dialed.caps, false));
  EXPECT_FALSE(r.w().accounts().outgoing().hints.contains("work"));
}

// A Google sign-in under way for the same name is refused as a taken name.
TEST(SaveImap, ANameAGoogleSignInWaitsForIsRefused) {
  Rig r;
  google::Pending pending;
  pending.input.name = "work";
  r.w().accounts().google_sign_ins().pending().insert_or_assign(77, std::move(pending));
  auto dialed = found();
  dialed.discovery.account = "work";
  auto refused = r.w().accounts().save(imap(), dialed.discovery, dialed.caps, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<Fault::Invalid>(refused.error().v));
  EXPECT_EQ(r.count("SELECT count(*) FROM accounts"), 0);
  EXPECT_EQ(r.count("SELECT count(*) FROM pending_credential"), 0);
  EXPECT_EQ(r.secret_files(), 0u);
  // Another name goes through.
  r.w().accounts().google_sign_ins().pending().begin()->second.input.name = "home";
  EXPECT_TRUE(r.w().accounts().save(imap(), dialed.discovery, dialed.caps, false));
  EXPECT_EQ(r.count("SELECT count(*) FROM imap_accounts"), 1);
}

}  // namespace save_imap_test
}  // namespace orvel_engine::worker
