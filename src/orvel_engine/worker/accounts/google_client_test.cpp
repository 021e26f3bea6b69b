// The Gmail API client per account on a real profile with credential files
// and a stand-in HTTP client: made once and shared, its budget restored and
// claimed, its vault over the stored grant, retirement, the refusals that
// come before any client, and the quota probe on the account's own client.

#include <gtest/gtest.h>

#include <fstream>

#include "orvel_api/provider.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/api.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/google.hpp"
#include "orvel_engine/worker/accounts/grant_store.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/http/stand_in_http.hpp"

namespace orvel_engine::worker {
namespace google_client_test {

namespace cmd = orvel_api::command;
using namespace std::chrono_literals;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::SecretText;
using orvel_source::SourceError;
using source_gmail::testing::ScriptedHttp;

constexpr std::string_view kHandle = "cccccccc-1111-4222-8333-444444444444";
constexpr std::string_view kGrant = "1//St0red-Gr4nt-9e2d";

// Google account "g" (on a client file in the profile, its grant stored,
// writes granted and on) and IMAP account "i".
struct Rig : testing::AccountRig {
  Rig()
      : AccountRig(true, {&orvel_store::schema::Steps::init_credentials,
                          &orvel_store::schema::Steps::init_google,
                          &orvel_store::schema::Steps::init_google_clients,
                          &orvel_store::schema::Steps::init_outbox,
                          &orvel_store::schema::Steps::init_submissions,
                          &orvel_store::schema::Steps::init_local_journal}) {
    const auto file = w().profile / "client.env";
    std::ofstream(file) << "GOOGLE_CLIENT_ID=123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com"
                        << "\nGOOGLE_CLIENT_SECRET=GOCSPX-abcdefghijklmnopqrstuvwxyz12"
                        << "\nGOOGLE_REDIRECT_URI=http://127.0.0.1:38921/v1/oauth/google/callback\n";
    EXPECT_TRUE(rig.sql(R"sql(
INSERT INTO accounts VALUES('g','Gmail','google','G','g@gmail.example',0.1,'labels',1);
INSERT INTO accounts VALUES('i','Work','imap','I','i@work.example',0.3,'folders',1);
INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) VALUES('i','imap.work.example',993,'implicit','i',NULL,'ci',0,'IMAP4rev1');
)sql"));
    EXPECT_TRUE(w().store.connection().execute("INSERT INTO google_accounts(a,config_path,credential) VALUES('g',?1,?2)",
                                               file.string(), std::string(kHandle)));
    EXPECT_TRUE(rig.sql("INSERT INTO modify_grant VALUES('g',1)"));
    put(kHandle, kGrant);
    w().accounts().setup().gmail_http = http;
  }
  ~Rig() { api::set_profile_copy(std::nullopt); }

  orvel_core::Result<Remote, Fault> remote(const std::string& account) { return w().sync().remote(account); }
  std::shared_ptr<source_gmail::http::Api> client() {
    auto r = remote("g");
    EXPECT_TRUE(r) << r.error();
    return r ? r->gmail : nullptr;
  }
  // The units and the number of the budget's window entries.
  std::pair<std::uint32_t, std::size_t> window(source_gmail::http::Api& api) {
    auto held = api.budget.lock();
    std::uint32_t units = 0;
    for (const auto& e : held->window) units += e.units;
    return {units, held->window.size()};
  }

  std::shared_ptr<ScriptedHttp> http = std::make_shared<ScriptedHttp>();
};

std::int64_t now_ms() { return orvel_core::time::now_ms(); }

TEST(GmailClient, MadeOnceSharedAndRetired) {
  Rig r;
  ASSERT_TRUE(r.w().store.connection().execute("INSERT INTO google_budget VALUES('g',?1,30,?2)", now_ms() + 600,
                                               now_ms() + 2000));
  auto first = r.client();
  ASSERT_TRUE(first);
  EXPECT_EQ(r.client(), first);
  EXPECT_EQ(r.w().accounts().setup().clients().size(), 1u);
  // The stored budget went into the client, and the row was claimed.
  EXPECT_EQ(r.window(*first), std::make_pair(std::uint32_t{30}, std::size_t{1}));
  EXPECT_EQ(r.count("SELECT count(*) FROM google_budget WHERE a='g' AND until_ms IS NULL AND units=100 AND "
                    "full_ms IS NULL"),
            1);
  EXPECT_TRUE(first->write_scope.load());
  EXPECT_TRUE(first->writes.load());
  EXPECT_FALSE(first->tracing.load());
  ASSERT_TRUE(first->grant);
  auto vault = first->grant->vault;
  auto loaded = vault->load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->expose(), kGrant);
  ASSERT_TRUE(vault->replace(SecretText("1//R0tated")));
  EXPECT_EQ(vault->load()->expose(), "1//R0tated");

  r.w().accounts().setup().retire_google("g");
  EXPECT_TRUE(r.w().accounts().setup().clients().empty());
  EXPECT_TRUE(first->retired.load());
  EXPECT_FALSE(first->live());
  auto refused = vault->load();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SourceError(SourceError::Authorization{}));
  auto not_replaced = vault->replace(SecretText("1//Late"));
  ASSERT_FALSE(not_replaced);
  EXPECT_EQ(not_replaced.error(), SourceError(SourceError::Authorization{}));
  r.w().accounts().setup().retire_google("g");  // nothing cached: nothing happens

  // The next call makes a new client from what the claim left: 100 units
  // for a full window.
  auto second = r.client();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(r.window(*second), std::make_pair(std::uint32_t{100}, std::size_t{1}));
  EXPECT_TRUE(second->live());
  EXPECT_EQ(second->grant->vault->load()->expose(), "1//R0tated");
}

TEST(GmailClient, NoBudgetRowGivesAFreshBudget) {
  Rig r;
  auto made = r.client();
  ASSERT_TRUE(made);
  EXPECT_EQ(r.window(*made), std::make_pair(std::uint32_t{0}, std::size_t{0}));
  EXPECT_EQ(r.count("SELECT units FROM google_budget WHERE a='g'"), 100);
}

TEST(GmailClient, WritesFollowTheGrant) {
  struct Case {
    const char* name;
    const char* sql;
    bool scope, writes;
  };
  const std::vector<Case> cases = {
      {"granted and on", "SELECT 1", true, true},
      {"granted and off", "UPDATE modify_grant SET enabled=0", true, false},
      {"not granted", "DELETE FROM modify_grant", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_TRUE(r.rig.sql(c.sql));
    auto made = r.client();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->write_scope.load(), c.scope);
    EXPECT_EQ(made->writes.load(), c.writes);
  }
  // Turning writes off reaches the cached client.
  Rig r;
  auto made = r.client();
  ASSERT_TRUE(made);
  EXPECT_EQ(r.run_now(cmd::Command(cmd::DisableGoogleWrites{"Gmail"})), Outcome(Answer(Answer::Configured{})));
  EXPECT_FALSE(made->writes.load());
}

TEST(GmailClient, TheTraceSwitchIsCopied) {
  Rig r;
  r.w().settings.diagnose_http = true;
  auto made = r.client();
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->tracing.load());
}

TEST(GmailClient, TheVaultsReportCredentialTrouble) {
  Rig r;
  google::GrantStore missing("h", r.w().profile, "dddddddd-1111-4222-8333-444444444444",
                             std::make_shared<google::Live>(), false);
  auto none = missing.load();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), SourceError(SourceError::Credentials{}));

  // A grant read beforehand is served as it is and rotated into the store.
  auto pre = google::PreRead::token(SecretText("1//Pre-Read"), r.w().profile, std::string(kHandle), "h", false);
  EXPECT_EQ(pre->load()->expose(), "1//Pre-Read");
  ASSERT_TRUE(pre->replace(SecretText("1//Pre-R0tated")));
  EXPECT_EQ(pre->load()->expose(), "1//Pre-Read");
  google::GrantStore stored("h", r.w().profile, std::string(kHandle), std::make_shared<google::Live>(), false);
  EXPECT_EQ(stored.load()->expose(), "1//Pre-R0tated");

  google::PreRead storeless(SecretText("1//Alone"), nullptr);
  EXPECT_EQ(storeless.load()->expose(), "1//Alone");
  auto refused = storeless.replace(SecretText("1//Nowhere"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SourceError(SourceError::Credentials{}));
}

TEST(GmailClient, RefusalsComeBeforeAnyClient) {
  const Fault copy(Fault::Provider{orvel_source::ProviderFailure{orvel_source::FailureKind::Permission, std::nullopt,
                                                                 "profileCopy", "client", std::nullopt}});
  struct Case {
    const char* name;
    std::function<void(Rig&)> set_up;
    std::string account;
    std::optional<Fault> want;  // none: a handle
  };
  const std::string past = std::to_string(now_ms() / 1000 - 5);
  const std::vector<Case> cases = {
      {"a profile copy, Google", [](Rig&) { api::set_profile_copy("/elsewhere"); }, "g", copy},
      {"a profile copy, IMAP", [](Rig&) { api::set_profile_copy("/elsewhere"); }, "i", copy},
      {"sign-in needed", [](Rig& r) { EXPECT_TRUE(r.rig.sql("UPDATE google_accounts SET needs_auth=1")); }, "g",
       Fault(Fault::AuthRequired{})},
      // Set when the case runs, so that earlier cases' time does not count.
      {"a cooldown ahead",
       [](Rig& r) {
         const std::string later = std::to_string(now_ms() / 1000 + 1000);
         EXPECT_TRUE(r.rig.sql("INSERT INTO google_cooldown VALUES('g'," + later + ")"));
       },
       "g", Fault(Fault::RateLimited{1000})},
      {"a cooldown past",
       [past](Rig& r) { EXPECT_TRUE(r.rig.sql("INSERT INTO google_cooldown VALUES('g'," + past + ")")); }, "g",
       std::nullopt},
      {"a test origin on a normal profile",
       [](Rig& r) { EXPECT_TRUE(r.rig.sql("UPDATE google_accounts SET api_base='http://127.0.0.1:9'")); }, "g",
       Fault(Fault::Invalid{})},
      {"a removed stored client",
       [](Rig& r) { EXPECT_TRUE(r.rig.sql("UPDATE google_accounts SET config_path='client:gone'")); }, "g",
       Fault(Fault::Provider{orvel_source::ProviderFailure{orvel_source::FailureKind::Permission, std::nullopt,
                                                           "clientRemoved", "client", std::nullopt}})},
      {"an unknown account", [](Rig&) {}, "nobody", Fault(Fault::Invalid{})},
      {"offline, before the account is looked at",
       [](Rig& r) { r.w().connectivity.assume(orvel_api::accounts::NetworkPath::Offline); }, "nobody",
       Fault(Fault::Offline{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.set_up(r);
    auto got = r.remote(c.account);
    if (!c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_TRUE(got->gmail);
      continue;
    }
    ASSERT_FALSE(got);
    if (auto* limited = std::get_if<Fault::RateLimited>(&c.want->v)) {
      auto* seen = std::get_if<Fault::RateLimited>(&got.error().v);
      ASSERT_TRUE(seen) << got.error();
      EXPECT_LE(seen->value, limited->value);
      EXPECT_GE(seen->value, limited->value - 2);
    } else {
      EXPECT_EQ(got.error(), *c.want);
    }
    EXPECT_TRUE(r.w().accounts().setup().clients().empty());
    EXPECT_EQ(r.count("SELECT count(*) FROM google_budget"), 0);
  }
}

// Which client a configuration text names: the program's own only as
// "builtin:google" exactly and only when the program has one, a stored
// client only after "client:" exactly, and a file path for anything else.
TEST(GmailClient, AConfigurationTextNamesItsClientOrIsRefused) {
  const Fault removed(Fault::Provider{orvel_source::ProviderFailure{orvel_source::FailureKind::Permission,
                                                                    std::nullopt, "clientRemoved", "client",
                                                                    std::nullopt}});
  enum class Form { BuiltIn, Stored, File, Removed };
  struct Case {
    const char* text;
    bool built_in;  // the program has a client of its own
    Form want;
  };
  const std::vector<Case> cases = {
      {"builtin:google", true, Form::BuiltIn},
      {"builtin:google", false, Form::Removed},
      {"builtin:google ", true, Form::File},
      {"builtin:google ", false, Form::File},
      {"Builtin:Google", true, Form::File},
      {"BUILTIN:GOOGLE", false, Form::File},
      {"client:c1", false, Form::Stored},
      {"client:MINE", false, Form::Stored},
      {"client:", true, Form::Removed},
      {"client:c2", true, Form::Removed},
      {"Client:c1", true, Form::File},
      {"", true, Form::File},
  };
  Rig r;
  ASSERT_TRUE(r.rig.sql("INSERT INTO google_clients VALUES('c1','Mine','hint','123456789012',NULL,'" +
                        std::string(kHandle) + "','host',5,NULL)"));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" " + (c.built_in ? "with" : "without") + " a client of its own");
    const google::ClientPlace place{r.w().profile, true, false, nullptr, c.built_in};
    auto got = google::client_config(r.w().store, c.text, place);
    if (c.want == Form::Removed) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), removed);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    switch (c.want) {
      case Form::BuiltIn:
        EXPECT_TRUE(std::holds_alternative<source_gmail::oauth::ClientConfig::BuiltIn>(got->v));
        break;
      case Form::Stored:
        EXPECT_TRUE(std::holds_alternative<source_gmail::oauth::ClientConfig::Stored>(got->v));
        break;
      default:
        EXPECT_EQ(*got, source_gmail::oauth::ClientConfig(
                            source_gmail::oauth::ClientConfig::File{std::filesystem::path(c.text)}));
    }
  }
}

// A stored client that goes after an account was configured with it: every
// later look-up of the account's text is refused, and so is its Gmail client.
TEST(GmailClient, AStoredClientRemovedLaterRefusesTheAccountsClient) {
  const Fault removed(Fault::Provider{orvel_source::ProviderFailure{orvel_source::FailureKind::Permission,
                                                                    std::nullopt, "clientRemoved", "client",
                                                                    std::nullopt}});
  Rig r;
  ASSERT_TRUE(r.rig.sql("INSERT INTO google_clients VALUES('c1','Mine','hint','123456789012',NULL,'" +
                        std::string(kHandle) + "','host',5,NULL)"));
  ASSERT_TRUE(r.rig.sql("UPDATE google_accounts SET config_path='client:c1'"));
  const google::ClientPlace place{r.w().profile, true, false, nullptr, false};
  ASSERT_TRUE(google::client_config(r.w().store, "client:c1", place));
  ASSERT_TRUE(r.rig.sql("DELETE FROM google_clients WHERE id='c1'"));
  for (int i = 0; i < 2; ++i) {
    auto looked_up = google::client_config(r.w().store, "client:c1", place);
    ASSERT_FALSE(looked_up);
    EXPECT_EQ(looked_up.error(), removed);
  }
  auto got = r.remote("g");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), removed);
  EXPECT_TRUE(r.w().accounts().setup().clients().empty());
}

// An account configured with a client stored in the profile gets a client
// whose OAuth registration loads from the credential store.
TEST(GmailClient, AStoredOAuthClientLoadsThroughTheCredentialStore) {
  Rig r;
  const std::string handle = "cccccccc-1111-4222-8333-444444444444";
  const std::string id = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
  ASSERT_TRUE(r.rig.sql("INSERT INTO google_clients VALUES('c1','Mine','hint','123456789012',NULL,'" + handle +
                        "','host',5,NULL)"));
  r.put(handle, source_gmail::oauth::client_text(id, "stored-secret").expose(), "host");
  ASSERT_TRUE(r.rig.sql("UPDATE google_accounts SET config_path='client:c1'"));
  auto got = r.remote("g");
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->gmail && got->gmail->grant);
  const auto& client = got->gmail->grant->client;
  ASSERT_TRUE(std::holds_alternative<source_gmail::oauth::ClientConfig::Stored>(client.v));
  auto loaded = client.load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->client_id, id);
  EXPECT_EQ(loaded->client_secret.expose(), "stored-secret");
}

TEST(GmailClient, TheQuotaProbeRunsOnTheAccountsClient) {
  Rig r;
  r.http->answer(200,
                 R"({"access_token":"ya29.Pr0be","expires_in":3599,"token_type":"Bearer",)"
                 R"("scope":"https://www.googleapis.com/auth/gmail.modify"})");
  r.http->answer(200, R"({"messages":[{"id":"m1"}]})");
  r.http->answer(429, R"({"error":{"errors":[{"reason":"rateLimitExceeded"}]}})");
  const Outcome got = r.run(cmd::Command(cmd::QuotaProbe{"Gmail", 100}));
  ASSERT_TRUE(got) << got.error();
  auto* probed = std::get_if<Answer::QuotaProbed>(&got->v);
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->value.requests, 1u);
  EXPECT_EQ(probed->value.units, 20u);
  ASSERT_TRUE(probed->value.limited);
  EXPECT_EQ(probed->value.limited->status, 429);
  EXPECT_EQ(probed->value.limited->reason, "rateLimitExceeded");
  EXPECT_EQ(probed->value.limited->step_rate, 100u);
  EXPECT_EQ(probed->value.statuses.counts.at(429), 1u);

  const auto sent = r.http->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].method, "POST");  // the refresh, with the stored grant
  ASSERT_TRUE(sent[0].body);
  EXPECT_NE(sent[0].body->find("refresh_token=1%2F%2FSt0red-Gr4nt-9e2d"), std::string::npos);
  EXPECT_EQ(sent[1].url, "https://gmail.googleapis.com/gmail/v1/users/me/messages?maxResults=1&fields=messages%28id%29");
  EXPECT_EQ(sent[2].url,
            "https://gmail.googleapis.com/gmail/v1/users/me/messages/m1?format=metadata&metadataHeaders=Subject&fields=id");
  EXPECT_EQ(sent[2].bearer, std::optional<std::string>("ya29.Pr0be"));
  // The probe went over the cached client, outside its budget.
  ASSERT_EQ(r.w().accounts().setup().clients().size(), 1u);
  EXPECT_EQ(r.window(*r.w().accounts().setup().clients().begin()->second.client).second, 1u);
}

TEST(GmailClient, AnEmptyMailboxEndsTheProbeStale) {
  Rig r;
  r.http->answer(200, R"({"access_token":"ya29.Pr0be","expires_in":3599,"token_type":"Bearer"})");
  r.http->answer(200, "{}");
  EXPECT_EQ(r.run(cmd::Command(cmd::QuotaProbe{"Gmail", 400})), Outcome(Err(Fault(Fault::Stale{}))));
  EXPECT_EQ(r.http->sent().size(), 2u);
}

// A Gmail account synced through its own client on a real profile: the run
// opens its source, lists the mailbox, follows the history and sweeps, each
// page taken in by the owner, and the profile ends with the account's
// messages and the history id the pass reached.
TEST(GmailClient, AGmailAccountIsSyncedToItsEndThroughItsClient) {
  Rig r;
  auto& http = *r.http;
  http.answer_at("/token", 200, R"({"access_token":"ya29.access","expires_in":3600,"token_type":"Bearer"})");
  http.answer_at("/profile", 200, R"({"emailAddress":"g@gmail.example","historyId":"100","messagesTotal":2})");
  http.answer_at("/labels/INBOX", 200, R"({"id":"INBOX","messagesTotal":2,"messagesUnread":1,"threadsTotal":2})");
  for (int i = 0; i < 2; ++i)
    http.answer_at("/labels", 200, R"({"labels":[{"id":"INBOX","name":"INBOX","type":"system"}]})");
  http.answer_at("labelIds=INBOX", 200, R"({"messages":[{"id":"m1","threadId":"t1"},{"id":"m2","threadId":"t2"}]})");
  http.answer_at("labelIds=STARRED", 200, R"({})");
  http.answer_at("/messages?", 200, R"({"messages":[{"id":"m1","threadId":"t1"},{"id":"m2","threadId":"t2"}]})");
  for (std::string id : {"1", "2"})
    http.answer_at("/messages/m" + id + "?", 200,
                   R"({"id":"m)" + id + R"(","threadId":"t)" + id +
                       R"(","labelIds":["INBOX"],"historyId":"90","internalDate":"1700000000000",)"
                       R"("sizeEstimate":1200,"snippet":"hi","payload":{"mimeType":"text/plain",)"
                       R"("filename":"","headers":[{"name":"Subject","value":"Hello"},)"
                       R"({"name":"From","value":"ann@example.com"}]}})");
  http.answer_at("/history?", 200, R"({"historyId":"105"})");

  r.w().accounts().track("g");
  auto started = r.rt->block_on([](Worker& w) -> boost::asio::awaitable<orvel_core::Result<void, Fault>> {
    co_return w.sync().start_sync("g", std::nullopt, std::nullopt);
  }(r.w()));
  ASSERT_TRUE(started) << started.error();
  const int pages = r.rt->block_on([](Rig& rig) -> boost::asio::awaitable<int> {
    Worker& w = rig.w();
    int pages = 0;
    while (!w.jobs.is_empty()) {
      auto got = co_await orvel_core::task::select(orvel_core::task::recv(*rig.rig.pushes),
                                                   orvel_core::task::join_next(w.jobs));
      if (got.index() == 0) {
        auto push = std::move(std::get<0>(got));
        if (!push) continue;
        pages += std::holds_alternative<Push::Page>(push->v);
        co_await w.push_page(std::move(*push));
      } else {
        auto job = std::move(std::get<1>(got));
        if (job && *job) co_await w.finish(std::move(**job));
      }
    }
    co_return pages;
  }(r));
  // The inbox listing with its first message (a background run's first chunk
  // reads one), the second message, the starred and all-mail listings, the
  // history, the sweep.
  EXPECT_EQ(pages, 6);
  EXPECT_EQ(r.count("SELECT count(*) FROM entries WHERE a='g'"), 2);
  auto stored = r.w().store.intake().progress("g", "gmail-history-v1");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->checkpoint, std::optional<std::string>("105"));
  EXPECT_FALSE(stored->continuation);
}

}  // namespace google_client_test
}  // namespace orvel_engine::worker

namespace orvel_engine::worker {
namespace google_client_test {

orvel_source::ProviderFailure rate_refusal(std::optional<std::uint64_t> retry_after) {
  orvel_source::ProviderFailure p;
  p.kind = orvel_source::FailureKind::RateLimited;
  p.status = 429;
  p.reason = "rateLimitExceeded";
  p.retry_after = retry_after;
  return p;
}

TEST(GmailClient, ARefusedGrantOrARateLimitIsKeptOnlyForTheAccountsLiveClient) {
  struct Case {
    const char* name;
    Fault fault;
    bool client;  // the account has a cached client
    int needs_auth;
    // The cooldown's end minus now in seconds; -1: no cooldown row.
    std::int64_t cooldown;
  };
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Case> cases = {
      {"no client", Fault(Fault::AuthRequired{}), false, 0, -1},
      {"refused grant", Fault(Fault::AuthRequired{}), true, 1, -1},
      {"a rate limit of 0 s", Fault(Fault::RateLimited{0}), true, 0, 1},
      {"a rate limit of 30 s", Fault(Fault::RateLimited{30}), true, 0, 31},
      {"a provider's wait", Fault(Fault::Provider{rate_refusal(9)}), true, 0, 10},
      {"a provider's refusal without a wait", Fault(Fault::Provider{rate_refusal(std::nullopt)}), true, 0, -1},
      {"another fault", Fault(Fault::Offline{}), true, 0, -1},
      {"a wait beyond the clock", Fault(Fault::RateLimited{huge}), true, 0, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.w().accounts().track("g");
    if (c.client) {
      ASSERT_TRUE(r.client());
    }
    auto done = r.w().accounts().grant_error("g", c.fault);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(r.count("SELECT needs_auth FROM google_accounts WHERE a='g'"), c.needs_auth);
    const std::int64_t now_s = orvel_core::time::now_ms() / 1000;
    if (c.cooldown == -1) {
      EXPECT_EQ(r.count("SELECT count(*) FROM google_cooldown"), 0);
    } else if (c.cooldown == -2) {
      // Saturated: the largest end the column keeps.
      EXPECT_EQ(r.count("SELECT until_s FROM google_cooldown"), std::numeric_limits<std::int64_t>::max());
    } else {
      const std::int64_t left = r.count("SELECT until_s FROM google_cooldown") - now_s;
      EXPECT_TRUE(left == c.cooldown || left == c.cooldown - 1) << left;
    }
    const auto& state = r.w().sync().runs().watches.at("g").state.v;
    if (c.needs_auth) {
      EXPECT_TRUE(std::holds_alternative<orvel_api::accounts::SyncState::SignInNeeded>(state));
    }
    if (c.cooldown != -1) {
      EXPECT_TRUE(std::holds_alternative<orvel_api::accounts::SyncState::Retry>(state));
    }
  }
}

}  // namespace google_client_test
}  // namespace orvel_engine::worker
