// Adopting a file-configured Google account now: on a real profile with
// credential files; the token request of the proof is a stand-in.

#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/adoption.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/client_check.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_engine/worker/drafts/drafts_testing.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/oauth.hpp"

namespace orvel_engine::worker {
namespace adoption_test {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
using drafts_testing::answered_as;
using orvel_core::Err;
using orvel_core::SecretText;

constexpr std::string_view kClientId = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
constexpr std::string_view kGrantHandle = "cccccccc-1111-4222-8333-444444444444";
constexpr std::string_view kGrant = "1//refresh-grant-9f3a";

// What the stand-in token request was given.
struct Proved {
  std::string client_text;
  std::string grant;
};

struct Rig : testing::AccountRig {
  Rig()
      : AccountRig(true, {&orvel_store::schema::Steps::init_credentials,
                          &orvel_store::schema::Steps::init_google,
                          &orvel_store::schema::Steps::init_google_clients}) {
    file = rig.folder() / "client.env";
    write_file(std::string(source_gmail::oauth::client_text(kClientId, "file-secret").expose()));
    EXPECT_TRUE(rig.sql(
        "INSERT INTO accounts VALUES('f','File','google','F','f@gmail.example',0.1,'labels',1);"
        "INSERT INTO google_accounts(a,config_path,credential) VALUES('f','" + file.string() + "','" +
        std::string(kGrantHandle) + "');"));
    put(kGrantHandle, kGrant, "host");
    w().accounts().google_adoptions().prover =
        [this](SecretText client_text, std::shared_ptr<source_gmail::http::Vault> grant,
               std::optional<std::string>) -> asio::awaitable<orvel_core::Result<void, Fault>> {
      auto held = grant->load();
      proved.push_back({std::string(client_text.expose()), held ? std::string(held->expose()) : "<none>"});
      co_return proof;
    };
    (void)rig.changes();
  }
  void write_file(const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string text(std::string_view q) {
    auto v = w().store.connection().query_optional<std::string>(q);
    EXPECT_TRUE(v) << q;
    return v && *v ? **v : "<none>";
  }
  std::string secret_of(const std::string& handle) {
    auto item = secrets::open(w().profile, handle, "host", false, false);
    if (!item) return "<none>";
    auto got = (*item)->get();
    return got ? std::string(got->expose()) : "<none>";
  }
  // Every answer request `id` received, after its jobs ran.
  std::vector<Outcome> adopt(std::uint64_t id, std::string account = "File") {
    auto now = start(cmd::AdoptClientNow{std::move(account)}, id);
    if (now) w().reply(id, std::move(*now));
    drain();
    std::vector<Outcome> out;
    while (auto e = rig.events->try_recv())
      if (auto* r = std::get_if<orvel_api::answer::Event::Reply>(&e->v))
        if (r->id == id) out.push_back(std::move(r->result));
    return out;
  }

  // The automatic run, as the AdoptClients command starts it, and its proofs.
  void auto_run() {
    auto now = start(cmd::AdoptClients{}, ++runs);
    EXPECT_TRUE(now);
    drain();
  }

  std::uint64_t runs = 100;
  std::filesystem::path file;
  orvel_core::Result<void, Fault> proof;
  std::vector<Proved> proved;
};

Fault provider(orvel_source::FailureKind kind, std::string_view reason) {
  orvel_source::ProviderFailure f;
  f.kind = kind;
  f.reason = orvel_domain::statics::Kept(reason);
  f.domain = "google";
  return Fault(Fault::Provider{std::move(f)});
}

TEST(Adoption, TheAccountMovesOntoAStoredClientOnlyWhenItsGrantIsProved) {
  struct Case {
    std::string name;
    orvel_core::Result<void, Fault> proof;
    std::string answer;
    std::string state;
    std::string reason;
    std::int64_t clients_left;
  };
  std::vector<Case> cases = {
      {"the grant works through the client", {}, "Configured", "done", "<none>", 1},
      {"the grant is refused", Err(Fault(Fault::AuthRequired{})), "fault signInNeeded", "held", "signInNeeded", 0},
      {"the token endpoint cannot be reached", Err(Fault(Fault::Offline{})), "fault refreshWaits", "held",
       "refreshWaits", 1},
      {"Google rate-limits", Err(provider(orvel_source::FailureKind::RateLimited, "rateLimitExceeded")),
       "fault refreshWaits", "held", "refreshWaits", 1},
      {"the client was deleted", Err(provider(orvel_source::FailureKind::Permission, "clientDeleted")),
       "fault clientDeleted", "held", "clientDeleted", 0},
      {"any other refusal", Err(provider(orvel_source::FailureKind::InvalidRequest, "odd")), "fault refreshFailed",
       "held", "refreshFailed", 0},
      {"the credential store failed", Err(Fault(Fault::Credentials{})), "fault keychainError", "held",
       "keychainError", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.proof = c.proof;
    auto got = r.adopt(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(answered_as(got[0]), c.answer);
    ASSERT_EQ(r.proved.size(), 1u);
    EXPECT_EQ(r.proved[0].grant, kGrant);
    EXPECT_EQ(r.proved[0].client_text, source_gmail::oauth::client_text(kClientId, "file-secret").expose());
    EXPECT_EQ(r.text("SELECT state FROM google_adoption WHERE a='f'"), c.state);
    EXPECT_EQ(r.text("SELECT coalesce(reason,'<none>') FROM google_adoption WHERE a='f'"), c.reason);
    EXPECT_EQ(r.count("SELECT count(*) FROM google_clients"), c.clients_left);
    const std::string path = r.text("SELECT config_path FROM google_accounts WHERE a='f'");
    if (c.state == "done") {
      EXPECT_EQ(path, "client:" + r.text("SELECT id FROM google_clients"));
      EXPECT_EQ(r.text("SELECT name FROM google_clients"), "Google project 123456789012");
      EXPECT_EQ(r.secret_of(r.text("SELECT credential FROM google_clients")),
                source_gmail::oauth::client_text(kClientId, "file-secret").expose());
    } else {
      EXPECT_EQ(path, r.file.string());
    }
    EXPECT_EQ(r.count("SELECT count(*) FROM pending_credential"), 0);
    EXPECT_TRUE(r.w().accounts().google_adoptions().requests.empty());
    r.w().flush_change();
    EXPECT_FALSE(r.rig.changes().empty());
  }
}

TEST(Adoption, AnAccountThatCannotBeAdoptedIsHeldWithoutAProof) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> setup;
    std::string answer;
  };
  std::vector<Case> cases = {
      {"the account must sign in again", [](Rig& r) { ASSERT_TRUE(r.rig.sql("UPDATE google_accounts SET needs_auth=1")); },
       "fault signInNeeded"},
      {"the file is gone", [](Rig& r) { std::filesystem::remove(r.file); }, "fault configUnreadable"},
      {"the file is no client file", [](Rig& r) { r.write_file("hello\n"); }, "fault configNotClient"},
      {"the client identifier is not well formed",
       [](Rig& r) { r.write_file(std::string(source_gmail::oauth::client_text("12-short", "s").expose())); },
       "fault configNotClient"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.setup(r);
    auto got = r.adopt(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(answered_as(got[0]), c.answer);
    EXPECT_TRUE(r.proved.empty());
    EXPECT_EQ(r.text("SELECT state FROM google_adoption WHERE a='f'"), "held");
    EXPECT_EQ(r.count("SELECT count(*) FROM google_clients"), 0);
    EXPECT_EQ(r.text("SELECT config_path FROM google_accounts WHERE a='f'"), r.file.string());
  }
}

TEST(Adoption, AGrantThatCannotBeReadHoldsTheAdoption) {
  Rig r;
  std::filesystem::remove(r.w().profile / secrets::kFilesFolder / std::string(kGrantHandle));
  auto got = r.adopt(1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_FALSE(got[0]);
  const auto* p = std::get_if<Fault::Provider>(&got[0].error().v);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->value.kind, orvel_source::FailureKind::Permission);
  EXPECT_EQ(std::string_view(p->value.domain), "client");
  EXPECT_TRUE(r.proved.empty());
  EXPECT_EQ(r.text("SELECT state FROM google_adoption WHERE a='f'"), "held");
}

TEST(Adoption, AStoredClientOfTheSameRegistrationIsReusedAndANameIsNeverTakenTwice) {
  const auto made = google::candidate(orvel_api::accounts::GoogleClientSource(
      orvel_api::accounts::GoogleClientSource::Parts{std::string(kClientId), SecretText(std::string("x"))}));
  ASSERT_TRUE(made);
  {
    SCOPED_TRACE("same project and hint");
    Rig r;
    const std::string handle = "dddddddd-1111-4222-8333-444444444444";
    ASSERT_TRUE(r.rig.sql("INSERT INTO google_clients VALUES('c9','Mine','" + made->hint + "','" + made->project +
                          "',NULL,'" + handle + "','host',5,NULL)"));
    r.put(handle, source_gmail::oauth::client_text(kClientId, "stored-secret").expose(), "host");
    auto got = r.adopt(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(answered_as(got[0]), "Configured");
    EXPECT_EQ(r.count("SELECT count(*) FROM google_clients"), 1);
    EXPECT_EQ(r.text("SELECT config_path FROM google_accounts WHERE a='f'"), "client:c9");
    ASSERT_EQ(r.proved.size(), 1u);
    EXPECT_EQ(r.proved[0].client_text, source_gmail::oauth::client_text(kClientId, "stored-secret").expose());
  }
  {
    SCOPED_TRACE("a client of the name already");
    Rig r;
    ASSERT_TRUE(r.rig.sql("INSERT INTO google_clients VALUES('c8','Google project 123456789012','other-hint','" +
                          made->project + "',NULL,'eeeeeeee-1111-4222-8333-444444444444','host',5,NULL)"));
    auto got = r.adopt(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(answered_as(got[0]), "Configured");
    EXPECT_EQ(r.text("SELECT name FROM google_clients WHERE id!='c8'"), "Google project 123456789012 (2)");
  }
}

TEST(Adoption, AnAccountGoneBeforeItsGrantWasReadIsStale) {
  Rig r;
  auto now = r.start(cmd::AdoptClientNow{"File"}, 5);
  ASSERT_FALSE(now);
  ASSERT_TRUE(r.rig.sql("DELETE FROM google_accounts WHERE a='f'"));
  r.drain();
  std::vector<Outcome> got;
  while (auto e = r.rig.events->try_recv())
    if (auto* reply = std::get_if<orvel_api::answer::Event::Reply>(&e->v))
      if (reply->id == 5) got.push_back(std::move(reply->result));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(answered_as(got[0]), drafts_testing::fault_of(Fault(Fault::Stale{})));
  EXPECT_TRUE(r.proved.empty());
}

// The automatic run (AdoptClients): every account still on a client file is
// tried, others are left alone, and a failed step is recorded, never answered.
TEST(Adoption, TheAutomaticRunTriesEveryFileAccountAndLeavesTheOthers) {
  Rig r;
  const std::filesystem::path second = r.file.parent_path() / "second.env";
  {
    std::ofstream out(second, std::ios::binary);
    out << source_gmail::oauth::client_text(kClientId, "file-secret").expose();
  }
  const std::string other_grant = "dddddddd-1111-4222-8333-444444444444";
  ASSERT_TRUE(r.rig.sql(
      "INSERT INTO accounts VALUES('e','Else','google','E','e@gmail.example',0.2,'labels',1);"
      "INSERT INTO google_accounts(a,config_path,credential) VALUES('e','" + second.string() + "','" + other_grant +
      "');"
      "INSERT INTO accounts VALUES('n','Needs','google','N','n@gmail.example',0.3,'labels',1);"
      "INSERT INTO google_accounts(a,config_path,credential,needs_auth) VALUES('n','" + r.file.string() +
      "','eeeeeeee-1111-4222-8333-444444444444',1);"
      "INSERT INTO accounts VALUES('b','Built','google','B','b@gmail.example',0.4,'labels',1);"
      "INSERT INTO google_accounts(a,config_path,credential) VALUES('b','builtin:google','ffffffff-1111-4222-8333-444444444444');"));
  r.put(other_grant, "1//other-grant", "host");
  auto now = r.start(cmd::AdoptClients{}, 1);
  ASSERT_TRUE(now);
  EXPECT_EQ(answered_as(*now), "Configured");
  r.drain();
  // Both files hold one registration: one stored client serves both.
  EXPECT_EQ(r.count("SELECT count(*) FROM google_clients"), 1);
  const std::string client = "client:" + r.text("SELECT id FROM google_clients");
  EXPECT_EQ(r.text("SELECT config_path FROM google_accounts WHERE a='f'"), client);
  EXPECT_EQ(r.text("SELECT config_path FROM google_accounts WHERE a='e'"), client);
  EXPECT_EQ(r.text("SELECT state FROM google_adoption WHERE a='f'"), "done");
  EXPECT_EQ(r.text("SELECT state FROM google_adoption WHERE a='e'"), "done");
  std::vector<std::string> grants;
  for (const auto& p : r.proved) grants.push_back(p.grant);
  std::sort(grants.begin(), grants.end());
  EXPECT_EQ(grants, (std::vector<std::string>{"1//other-grant", std::string(kGrant)}));
  // Held without its file being read; the built-in account has no row.
  EXPECT_EQ(r.text("SELECT state||' '||reason FROM google_adoption WHERE a='n'"), "held signInNeeded");
  EXPECT_EQ(r.text("SELECT config_path FROM google_accounts WHERE a='n'"), r.file.string());
  EXPECT_EQ(r.count("SELECT count(*) FROM google_adoption WHERE a='b'"), 0);
  EXPECT_EQ(r.text("SELECT config_path FROM google_accounts WHERE a='b'"), "builtin:google");
  EXPECT_EQ(r.count("SELECT count(*) FROM pending_credential"), 0);
}

TEST(Adoption, OfflineTheClientIsKeptAndReusedByTheNextRun) {
  Rig r;
  ASSERT_TRUE(r.w().set_network(orvel_api::accounts::NetworkPath::Offline));
  r.auto_run();
  EXPECT_TRUE(r.proved.empty());
  EXPECT_EQ(r.text("SELECT state||' '||reason||' '||tries FROM google_adoption WHERE a='f'"),
            "held refreshWaits 1");
  ASSERT_EQ(r.count("SELECT count(*) FROM google_clients"), 1);
  const std::string kept = r.text("SELECT id FROM google_clients");

  ASSERT_TRUE(r.w().set_network(orvel_api::accounts::NetworkPath::Unmetered));
  r.auto_run();
  ASSERT_EQ(r.proved.size(), 1u);
  EXPECT_EQ(r.count("SELECT count(*) FROM google_clients"), 1);
  EXPECT_EQ(r.text("SELECT config_path FROM google_accounts WHERE a='f'"), "client:" + kept);
  EXPECT_EQ(r.text("SELECT state||' '||tries FROM google_adoption WHERE a='f'"), "done 2");
}

TEST(Adoption, TheAutomaticRunRecordsWhyAnAccountStaysOnItsFile) {
  Rig r;
  r.write_file("hello\n");
  r.auto_run();
  EXPECT_TRUE(r.proved.empty());
  EXPECT_EQ(r.text("SELECT state||' '||reason FROM google_adoption WHERE a='f'"), "held configNotClient");
  bool logged = false;
  for (const auto& line : log::recent_log())
    logged = logged || (line.label == "google account kept on its configuration file" && line.detail == "configNotClient");
  EXPECT_TRUE(logged);
  // Tried again at the next run, whatever held it before.
  r.write_file(std::string(source_gmail::oauth::client_text(kClientId, "file-secret").expose()));
  r.auto_run();
  EXPECT_EQ(r.text("SELECT state||' '||tries FROM google_adoption WHERE a='f'"), "done 2");
}

TEST(Adoption, HeldReasonsOutsideTheKnownWordsAreAnsweredAsAdoptionHeld) {
  struct Case {
    std::optional<std::string> reason;
    std::string_view word;
  } cases[] = {
      {std::string("configUnreadable"), "configUnreadable"},
      {std::string("keychainUnavailable"), "keychainUnavailable"},
      {std::string("somethingElse"), "adoptionHeld"},
      {std::nullopt, "adoptionHeld"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason.value_or("none"));
    EXPECT_EQ(google::held_reason(c.reason), c.word);
  }
}

}  // namespace adoption_test
}  // namespace orvel_engine::worker
