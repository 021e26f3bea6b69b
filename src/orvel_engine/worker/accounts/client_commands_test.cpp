// The Google client commands on a real profile with credential files: the
// lists, renaming and removing clients, moving an account's checks, adoption
// and keeping an old grant, with their store rows, secrets and notices.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/google_clients.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_engine::worker {
namespace client_commands_test {

namespace cmd = orvel_api::command;
namespace task = orvel_core::task;
using orvel_api::answer::Answer;
using orvel_core::Err;
using testing::WorkerRig;

constexpr std::string_view kSecret = "Cl13nt-S3cret-9d2e";
constexpr std::string_view kClientHandle = "aaaaaaaa-1111-4222-8333-444444444444";
constexpr std::string_view kOldGrant = "bbbbbbbb-1111-4222-8333-444444444444";

const Outcome kInvalid = Outcome(Err(Fault(Fault::Invalid{})));
const Outcome kStale = Outcome(Err(Fault(Fault::Stale{})));
const Outcome kConfigured = Outcome(Answer(Answer::Configured{}));

// Google accounts "g" (Gmail, on client c1), "b" (Builtin) and IMAP "i";
// clients c2 (Home, older) and c1 (Team App, internal of unknown domain);
// a Microsoft registration "Office"; an old-grant offer for "g".
std::string profile_rows() {
  return std::string(R"sql(
INSERT INTO accounts VALUES('g','Gmail','google','G','g@gmail.example',0.1,'labels',1);
INSERT INTO accounts VALUES('b','Builtin','google','B','b@gmail.example',0.2,'labels',1);
INSERT INTO accounts VALUES('i','Work','imap','I','i@work.example',0.3,'folders',1);
INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) VALUES('i','imap.work.example',993,'implicit','i',NULL,'ci',0,'IMAP4rev1');
INSERT INTO google_accounts(a,config_path,credential) VALUES('g','client:c1','cg');
INSERT INTO google_accounts(a,config_path,credential) VALUES('b','builtin:google','cb');
INSERT INTO google_clients VALUES('c2','Home','456-efgh…wxyz','456',NULL,')sql") +
         std::string(kClientHandle) + R"sql(','host',10,'456-efgh.apps');
INSERT INTO google_clients VALUES('c1','Team App','123-abcd…wxyz','123','*','cred1','host',20,NULL);
INSERT INTO ms_registrations VALUES('ms-x','Office','APP','t',30);
INSERT INTO google_revoke_offer VALUES('g',')sql" +
         std::string(kOldGrant) + "','host','builtin:google',40);";
}

struct Rig : testing::AccountRig {
  Rig()
      : AccountRig(true, {&orvel_store::schema::Steps::init_credentials,
                          &orvel_store::schema::Steps::init_google,
                          &orvel_store::schema::Steps::init_google_clients,
                          &orvel_store::schema::Steps::init_ms_registrations}) {
    EXPECT_TRUE(rig.sql(profile_rows()));
    put(kClientHandle);
    put(kOldGrant);
    // As in a program built with a Google client of its own.
    w().accounts().setup().google_built_in = true;
    rig.changes();
  }

  // Every arm here answers at once.
  Outcome run(cmd::Command c) { return run_now(std::move(c)); }
  void put(std::string_view handle) { AccountRig::put(handle, kSecret, "host"); }
  // Whether exactly one directory change was announced, for `accounts`.
  void expect_directory_change(bool want, std::vector<std::string> accounts = {}) {
    w().flush_change();
    const auto changes = rig.changes();
    if (!want) {
      EXPECT_TRUE(changes.empty());
      return;
    }
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(changes[0].directory);
    EXPECT_EQ(changes[0].accounts, accounts);
  }
};

TEST(GoogleClientCommands, ListsShowClientsOldestFirstThenMicrosoft) {
  Rig r;
  auto listed = r.run(cmd::Command(cmd::ListGoogleClients{}));
  ASSERT_TRUE(listed);
  auto* clients = std::get_if<Answer::GoogleClients>(&listed->v);
  ASSERT_TRUE(clients);
  ASSERT_EQ(clients->value.size(), 2u);
  const auto& home = clients->value[0];
  EXPECT_EQ(home.id, "c2");
  EXPECT_FALSE(home.internal);
  EXPECT_EQ(home.client_id, std::optional<std::string>("456-efgh.apps"));
  const auto& team = clients->value[1];
  // The unknown-domain marker makes an internal client without a domain.
  EXPECT_TRUE(team.internal);
  EXPECT_EQ(team.domain, std::nullopt);
  EXPECT_EQ(team.accounts, std::vector<std::string>{"Gmail"});

  auto sign_in = r.run(cmd::Command(cmd::SignInClients{}));
  ASSERT_TRUE(sign_in);
  auto* all = std::get_if<Answer::SignInClients>(&sign_in->v);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->value.size(), 3u);
  EXPECT_EQ(all->value[0].id, "c2");
  EXPECT_EQ(all->value[0].provider, "google");
  EXPECT_EQ(all->value[0].tenant, std::nullopt);
  EXPECT_EQ(all->value[2].provider, "microsoft");
  EXPECT_EQ(all->value[2].client_id, std::optional<std::string>("APP"));
  EXPECT_EQ(all->value[2].tenant, std::optional<std::string>("t"));
}

TEST(GoogleClientCommands, RenameChecksTheNameAndAnnouncesTheDirectory) {
  struct Case {
    const char* name;
    std::string client;
    std::string new_name;
    Outcome want;
    std::string stored_name;  // c1's name afterwards
  };
  const std::string hundred(100, 'n');
  const std::string hundred_letters = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "é";
    return s;
  }();
  const std::vector<Case> cases = {
      {"by id", "c1", "Team", kConfigured, "Team"},
      {"by name in other case, trimmed", "team app", "  Team  ", kConfigured, "Team"},
      {"a case variant of its own name", "c1", "TEAM APP", kConfigured, "TEAM APP"},
      {"100 characters", "c1", hundred, kConfigured, hundred},
      {"100 two-byte letters", "c1", hundred_letters, kConfigured, hundred_letters},
      {"101 characters", "c1", hundred + "n", kInvalid, "Team App"},
      {"white space only", "c1", " \t ", kInvalid, "Team App"},
      {"another client's name", "c1", "home", kInvalid, "Team App"},
      {"another client's id", "c1", "c2", kInvalid, "Team App"},
      {"a Microsoft registration's name", "c1", "OFFICE", kInvalid, "Team App"},
      {"no such client", "nobody", "Team", kStale, "Team App"},
      {"a Microsoft registration", "Office", "Team", kConfigured, "Team App"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    EXPECT_EQ(r.run(cmd::Command(cmd::RenameGoogleClient{c.client, c.new_name})), c.want);
    auto after = r.w().store.account_book().google_client("c1");
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->name, c.stored_name);
    r.expect_directory_change(static_cast<bool>(c.want));
  }
}

TEST(GoogleClientCommands, RemoveTakesOnlyUnusedClientsWithTheirSecret) {
  struct Case {
    const char* name;
    std::string client;
    Outcome want;
    std::int64_t left;
  };
  const std::vector<Case> cases = {
      {"unused, by name", "HOME", Outcome(Answer(Answer::Removed{})), 1},
      {"used by an account", "c1", Outcome(Answer(Answer::GoogleClientInUse{{"Gmail"}})), 2},
      {"no such client", "c3", kStale, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    EXPECT_EQ(r.run(cmd::Command(cmd::RemoveGoogleClient{c.client})), c.want);
    EXPECT_EQ(r.count("SELECT count(*) FROM google_clients"), c.left);
    EXPECT_EQ(r.stored(kClientHandle), c.left == 2);
    r.expect_directory_change(false);
  }
}

TEST(GoogleClientCommands, MicrosoftRegistrationsAreRenamedAndRemovedByIdOrName) {
  const Outcome removed = Outcome(Answer(Answer::Removed{}));
  struct Case {
    const char* name;
    cmd::Command command;
    bool used;  // the IMAP account signs in through the registration
    Outcome want;
    std::int64_t left;      // registrations afterwards
    std::string ms_name;    // its name afterwards
    bool announced;
  };
  const std::vector<Case> cases = {
      {"rename by name in other case, trimmed", cmd::RenameGoogleClient{"office", "  Mail  "}, false, kConfigured, 1,
       "Mail", true},
      {"rename by id", cmd::RenameGoogleClient{"ms-x", "Mail"}, false, kConfigured, 1, "Mail", true},
      {"rename to a Google client's name", cmd::RenameGoogleClient{"ms-x", "home"}, false, kInvalid, 1, "Office",
       false},
      {"rename to white space", cmd::RenameGoogleClient{"ms-x", "  "}, false, kInvalid, 1, "Office", false},
      {"rename to 101 characters", cmd::RenameGoogleClient{"ms-x", std::string(101, 'n')}, false, kInvalid, 1,
       "Office", false},
      {"remove an unused one", cmd::RemoveGoogleClient{"OFFICE"}, false, removed, 0, "", true},
      {"remove one in use", cmd::RemoveGoogleClient{"ms-x"}, true,
       Outcome(Answer(Answer::GoogleClientInUse{{"Work"}})), 1, "Office", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    if (c.used) {
      ASSERT_TRUE(r.rig.sql(R"sql(UPDATE imap_accounts SET oauth='{"app":"APP","tenant":"t","source":"own"}')sql"));
    }
    EXPECT_EQ(r.run(c.command), c.want);
    EXPECT_EQ(r.count("SELECT count(*) FROM ms_registrations"), c.left);
    auto all = r.w().store.account_book().ms_registrations();
    ASSERT_TRUE(all);
    if (c.left == 1) {
      ASSERT_EQ(all->size(), 1u);
      EXPECT_EQ(all->front().name, c.ms_name);
    }
    // The Google clients stay as they were.
    EXPECT_EQ(r.count("SELECT count(*) FROM google_clients WHERE name IN ('Home','Team App')"), 2);
    r.expect_directory_change(c.announced);
  }
}

TEST(GoogleClientCommands, MoveChecksTheAccountAndTheClientFirst) {
  struct Case {
    const char* name;
    std::string account;
    std::string client;
    Outcome target;  // what move_target gives, as an outcome of its fault
    std::string reference;
  };
  const std::vector<Case> cases = {
      {"the built-in client", "Gmail", "builtin:google", kConfigured, "builtin:google"},
      {"a stored client by name in other case", "g", "HOME", kConfigured, "client:c2"},
      {"a stored client by id", "Builtin", "c1", kConfigured, "client:c1"},
      {"the built-in text in other case", "g", "Builtin:Google", kStale, ""},
      {"a client reference is not taken apart", "g", "client:c1", kStale, ""},
      {"an IMAP account", "Work", "builtin:google", kInvalid, ""},
      {"no such account", "nobody", "c1", kInvalid, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto target = r.w().accounts().move_target(c.account, c.client);
    if (c.target) {
      ASSERT_TRUE(target);
      EXPECT_EQ(*target, c.reference);
    } else {
      ASSERT_FALSE(target);
      EXPECT_EQ(Outcome(Err(target.error())), c.target);
    }
    const cmd::Command move(cmd::MoveGoogleAccount{c.account, c.client, false});
    if (c.target) {
      // A found client signs the account in through the browser: the
      // command waits for that sign-in rather than answering at once.
      const std::uint64_t id = r.w().ask(orvel_core::task::oneshot<Outcome>().first);
      EXPECT_FALSE(r.start(cmd::Command(move), id));
    } else {
      EXPECT_EQ(r.run(cmd::Command(move)), c.target);
    }
    // Nothing changed.
    EXPECT_EQ(r.count("SELECT count(*) FROM google_accounts WHERE a='g' AND config_path='client:c1'"), 1);
  }
}

TEST(GoogleClientCommands, AdoptionAnswersConfiguredAndAnnouncesTheDirectory) {
  Rig r;
  EXPECT_EQ(r.run(cmd::Command(cmd::AdoptClients{})), kConfigured);
  r.expect_directory_change(true);
}

TEST(GoogleClientCommands, AdoptingNowAnAccountThatNeedsNoneAnswersAtOnce) {
  struct Case {
    std::string account;
    Outcome want;
  } cases[] = {
      {"Gmail", kConfigured},  // on a stored client
      {"b", kConfigured},      // on the built-in client
      {"Work", kInvalid},      // not a Google account
      {"nobody", kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    Rig r;
    EXPECT_EQ(r.run(cmd::Command(cmd::AdoptClientNow{c.account})), c.want);
    EXPECT_TRUE(r.w().jobs.is_empty());
    r.expect_directory_change(false);
  }
}

TEST(GoogleClientCommands, KeepingTheOldGrantForgetsTheOfferAndItsSecret) {
  struct Case {
    const char* name;
    std::string account;
    bool secret;
    Outcome want;
    bool offer_left;
  };
  const std::vector<Case> cases = {
      {"by name", "Gmail", true, kConfigured, false},
      {"no offer", "b", true, kStale, true},
      {"not a Google account", "Work", true, kInvalid, true},
      {"the secret cannot be removed", "g", false, Outcome(Err(Fault(Fault::Credentials{}))), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    if (!c.secret) std::filesystem::remove(r.w().profile / secrets::kFilesFolder / std::string(kOldGrant));
    EXPECT_EQ(r.run(cmd::Command(cmd::KeepOldGrant{c.account})), c.want);
    EXPECT_EQ(r.count("SELECT count(*) FROM google_revoke_offer WHERE a='g'"), c.offer_left ? 1 : 0);
    if (c.want) {
      EXPECT_FALSE(r.stored(kOldGrant));
    }
    r.expect_directory_change(static_cast<bool>(c.want), {"g"});
  }
}

TEST(GoogleClientCommands, RevokingTheOldGrantAsksGoogleThenForgetsIt) {
  struct Case {
    const char* name;
    std::string account;
    bool secret;
    bool offline;
    orvel_core::Result<void, Fault> google;
    Outcome want;
    int asked;
  };
  const Outcome unavailable = Outcome(Err(Fault(Fault::Offline{})));
  const std::vector<Case> cases = {
      {"revoked", "Gmail", true, false, {}, kConfigured, 1},
      {"Google refuses", "g", true, false, Err(Fault(Fault::Offline{})), unavailable, 1},
      {"no offer", "b", true, false, {}, kStale, 0},
      {"not a Google account", "Work", true, false, {}, kInvalid, 0},
      {"offline", "g", true, true, {}, unavailable, 0},
      {"the old grant cannot be read", "g", false, false, {}, Outcome(Err(Fault(Fault::Credentials{}))), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    if (!c.secret) std::filesystem::remove(r.w().profile / secrets::kFilesFolder / std::string(kOldGrant));
    if (c.offline) { ASSERT_TRUE(r.w().set_network(orvel_api::accounts::NetworkPath::Offline)); }
    auto grants = std::make_shared<std::vector<std::string>>();
    const auto google = c.google;
    r.w().accounts().google_sign_ins().revoker =
        [grants, google](orvel_core::SecretText grant,
                         std::optional<std::string>) -> boost::asio::awaitable<orvel_core::Result<void, Fault>> {
      grants->emplace_back(grant.expose());
      co_return google;
    };
    r.rig.changes();
    EXPECT_EQ(r.AccountRig::run(cmd::Command(cmd::RevokeOldGrant{c.account})), c.want);
    EXPECT_EQ(static_cast<int>(grants->size()), c.asked);
    if (c.asked) { EXPECT_EQ(grants->front(), kSecret); }
    const bool revoked = static_cast<bool>(c.want);
    EXPECT_EQ(r.count("SELECT count(*) FROM google_revoke_offer WHERE a='g'"), revoked ? 0 : 1);
    EXPECT_EQ(r.stored(kOldGrant), c.secret && !revoked);
    EXPECT_TRUE(r.w().accounts().google_sign_ins().revocations.empty());
  }
}

TEST(GoogleClientCommands, ASecretIsInNoErrorTextAndNoLogLine) {
  const std::vector<cmd::Command> commands = {
      cmd::Command(cmd::RenameGoogleClient{"c2", ""}),
      cmd::Command(cmd::RemoveGoogleClient{"c3"}),
      cmd::Command(cmd::MoveGoogleAccount{"g", "nobody", false}),
      cmd::Command(cmd::KeepOldGrant{"b"}),
      cmd::Command(cmd::KeepOldGrant{"g"}),  // its secret file is gone
  };
  Rig r;
  std::filesystem::remove(r.w().profile / secrets::kFilesFolder / std::string(kOldGrant));
  for (const auto& c : commands) {
    const Outcome got = r.run(c);
    ASSERT_FALSE(got);
    const Fault& f = got.error();
    for (const std::string& text : {f.message(), f.code(), log::display(f)})
      EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  }
  for (const auto& line : log::recent_log()) {
    EXPECT_EQ(line.detail.find(kSecret), std::string::npos) << line.label << ": " << line.detail;
    EXPECT_EQ(std::string(line.label).find(kSecret), std::string::npos);
  }
}

}  // namespace client_commands_test
}  // namespace orvel_engine::worker
