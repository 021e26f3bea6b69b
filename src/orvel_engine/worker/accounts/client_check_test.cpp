// Checking and adding Google clients on a real profile with credential files
// and a stand-in for Google's token endpoint: what is answered at once, what
// each answer of Google leads to, what is stored, and that no secret shows
// in the engine log or an error text.

#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/client_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/google_clients.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "source_gmail/oauth.hpp"

namespace orvel_engine::worker {
namespace client_check_test {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
using orvel_api::accounts::ClientToCheck;
using orvel_api::accounts::GoogleClientSource;
using orvel_api::answer::Answer;
using orvel_api::provider::ClientProblem;
using orvel_core::Err;
using orvel_core::SecretText;

constexpr std::string_view kId = "123456789012-abcdefghijklmnopqrst.apps.googleusercontent.com";
constexpr std::string_view kSecret = "GOCSPX-N3w-S3cret-5e1d";
constexpr std::string_view kHomeId = "456-efghijklmnopqrstuvwxyz.apps.googleusercontent.com";
constexpr std::string_view kHomeSecret = "GOCSPX-H0me-S3cret-0b7c";
constexpr std::string_view kHomeHandle = "aaaaaaaa-1111-4222-8333-444444444444";
constexpr std::string_view kHost = "gmail.googleapis.com";

const Outcome kInvalid = Outcome(Err(Fault(Fault::Invalid{})));
const Outcome kStale = Outcome(Err(Fault(Fault::Stale{})));

Outcome checked(std::optional<ClientProblem> problem, std::optional<std::string> project, bool asked) {
  return Outcome(Answer(Answer::GoogleClientChecked{{std::move(problem), std::move(project), asked}}));
}

// What the stand-in token endpoint answers and what it was sent.
struct Script {
  orvel_core::Result<std::string, Fault> answer = std::string(R"({"error":"invalid_grant"})");
  std::vector<std::string> urls;
  std::vector<std::string> forms;
};

google::ClientChecker checker_of(std::shared_ptr<Script> script) {
  return [script](std::string url, SecretText form) -> asio::awaitable<orvel_core::Result<std::string, Fault>> {
    script->urls.push_back(std::move(url));
    script->forms.emplace_back(form.expose());
    co_return script->answer;
  };
}

cmd::Command add(std::string name, GoogleClientSource source, std::optional<std::string> domain = std::nullopt) {
  return cmd::Command(cmd::AddGoogleClient{std::move(name), std::move(source), std::move(domain), std::nullopt});
}
GoogleClientSource parts(std::string_view id = kId, std::string_view secret = kSecret) {
  return GoogleClientSource::Parts{std::string(id), SecretText(secret)};
}

// A stored client "Home" (its configuration text kept under its handle) and
// a Google account on it.
struct Rig : testing::AccountRig {
  std::shared_ptr<Script> script = std::make_shared<Script>();

  Rig()
      : AccountRig(true, {&orvel_store::schema::Steps::init_credentials,
                          &orvel_store::schema::Steps::init_google,
                          &orvel_store::schema::Steps::init_google_clients,
                          &orvel_store::schema::Steps::init_ms_registrations}) {
    EXPECT_TRUE(rig.sql(std::string(R"sql(
INSERT INTO accounts VALUES('g','Gmail','google','G','g@gmail.example',0.1,'labels',1);
INSERT INTO google_accounts(a,config_path,credential) VALUES('g','client:c2','cg');
INSERT INTO google_clients VALUES('c2','Home','456-efgh…wxyz','456',NULL,')sql") +
                        std::string(kHomeHandle) + "','" + std::string(kHost) + "',10,'" + std::string(kHomeId) +
                        "');"));
    put(kHomeHandle, source_gmail::oauth::client_text(kHomeId, kHomeSecret).expose(), kHost);
    w().accounts().google_client_checks().checker = checker_of(script);
  }

  std::vector<orvel_store::google_clients::StoredClient> clients() {
    auto all = w().store.account_book().google_clients();
    EXPECT_TRUE(all);
    return all ? *all : std::vector<orvel_store::google_clients::StoredClient>{};
  }
  // Every file in the credential folder, read whole.
  std::string secret_files() {
    std::string out;
    for (const auto& f : std::filesystem::directory_iterator(w().profile / secrets::kFilesFolder)) {
      std::ifstream in(f.path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      out += s.str();
    }
    return out;
  }
};

// No secret given to a check shows up where people or logs can see it.
void expect_no_secret(const Outcome& got) {
  for (std::string_view secret : {kSecret, kHomeSecret}) {
    for (const auto& line : log::recent_log()) EXPECT_EQ(line.detail.find(secret), std::string::npos) << line.label;
    if (!got) {
      EXPECT_EQ(got.error().message().find(secret), std::string::npos);
    }
  }
}

TEST(ClientCheck, HintsOfClientIdentifiers) {
  struct Case {
    std::string_view id;
    std::string want;
  } cases[] = {
      {kId, "123456789012-abcd\u2026qrst"},
      {"42-abc.apps.googleusercontent.com", "42-abc\u2026abc"},
      {"42-abcd.apps.googleusercontent.com", "42-abcd\u2026abcd"},
      {"42-abcde.apps.googleusercontent.com", "42-abcd\u2026bcde"},
      {"x1-abcdefgh.apps.googleusercontent.com", "-abcd\u2026efgh"},
      {"nodash", "-\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(google::client_hint(c.id), c.want);
  }
}

TEST(ClientCheck, GoogleRefusalsReadAsProblems) {
  struct Case {
    std::string_view body;
    std::optional<ClientProblem> want;
  } cases[] = {
      {R"({"error":"invalid_grant","error_description":"Bad Request"})", std::nullopt},
      {R"({"error":"deleted_client"})", ClientProblem::Deleted{}},
      {R"({"error":"invalid_client","error_description":"The OAuth client was Not Found."})", ClientProblem::NotFound{}},
      {R"({"error":"invalid_client","error_description":"Unauthorized"})", ClientProblem::WrongSecret{}},
      {R"({"error":"disabled_client"})", ClientProblem::Disabled{}},
      {R"({"error":"unauthorized_client"})", ClientProblem::WrongSecret{}},
      {R"({"error":"redirect_uri_mismatch"})", ClientProblem::RedirectNotAllowed{}},
      {R"({"error":5,"error_description":"not found"})", std::nullopt},
      {R"(["deleted_client"])", std::nullopt},
      {"<html>deleted_client</html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(google::token_refusal(c.body), c.want);
  }
}

TEST(ClientCheck, CredentialHostFollowsTheProfileKind) {
  using Host = orvel_core::Result<std::string, Fault>;
  const Host invalid = Err(Fault(Fault::Invalid{}));
  EXPECT_EQ(google::credential_host(std::nullopt, false), Host(std::string(kHost)));
  EXPECT_EQ(google::credential_host("http://127.0.0.1:9/", true), Host(std::string("127.0.0.1")));
  EXPECT_EQ(google::credential_host(std::nullopt, true), invalid);
  EXPECT_EQ(google::credential_host("http://127.0.0.1:9/", false), invalid);
}

TEST(ClientCheck, RefusedAtOnceWithoutAJob) {
  const std::string too_long(101, 'n');
  const std::string web = R"({"web":{"client_id":")" + std::string(kId) + R"(","client_secret":"s","redirect_uris":["https://x.example/cb"]}})";
  struct Case {
    std::string name;
    cmd::Command command;
    Outcome want;
  } cases[] = {
      {"a name of white space", add(" \t\u00a0", parts()), kInvalid},
      {"a name of 101 characters", add(too_long, parts()), kInvalid},
      {"another client's name in other case", add(" hOME ", parts()), kInvalid},
      {"another client's id", add("c2", parts()), kInvalid},
      {"an API base outside a test profile",
       cmd::Command(cmd::AddGoogleClient{"New", parts(), std::nullopt, "http://127.0.0.1:9/"}), kInvalid},
      {"an unknown stored client", cmd::Command(cmd::CheckGoogleClient{ClientToCheck::Added{"Nope"}, std::nullopt}),
       kStale},
      {"an ill-formed identifier", add("New", parts("123-short.apps.googleusercontent.com")),
       checked(ClientProblem::MalformedId{}, std::nullopt, false)},
      {"an empty secret", add("New", parts(kId, " \n")), checked(ClientProblem::WrongSecret{}, std::nullopt, false)},
      {"a secret of two lines", add("New", parts(kId, "a\rb")),
       checked(ClientProblem::WrongSecret{}, std::nullopt, false)},
      {"a download of a web client", add("New", GoogleClientSource::Download{SecretText(web)}),
       checked(ClientProblem::WrongType{"web"}, std::nullopt, false)},
      {"a download that is no client file", add("New", GoogleClientSource::Download{SecretText("nope")}),
       checked(ClientProblem::MalformedId{}, std::nullopt, false)},
      {"a check of a new ill-formed client",
       cmd::Command(cmd::CheckGoogleClient{ClientToCheck::New{parts("bad")}, std::nullopt}),
       checked(ClientProblem::MalformedId{}, std::nullopt, false)},
  };
  std::uint64_t id = 10;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto got = r.start(std::move(c.command), ++id);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    EXPECT_TRUE(r.w().jobs.is_empty());
    EXPECT_TRUE(r.w().accounts().google_client_checks().waits.empty());
    EXPECT_TRUE(r.script->forms.empty());
    EXPECT_EQ(r.clients().size(), 1u);
    EXPECT_EQ(r.count("SELECT count(*) FROM pending_credential"), 0);
    expect_no_secret(*got);
  }
}

TEST(ClientCheck, AddAfterGoogleAnswered) {
  // A 100-character name of two-byte letters: 200 bytes, still accepted.
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += "\u00e9";
  struct Case {
    std::string name;
    orvel_core::Result<std::string, Fault> answer;
    std::optional<ClientProblem> problem;  // none: the client is added
  } cases[] = {
      {"a made-up code refused", std::string(R"({"error":"invalid_grant"})"), std::nullopt},
      {"a body that is no JSON", std::string("<html>"), std::nullopt},
      {"Google not reached in time", Err(Fault(Fault::Offline{})), std::nullopt},
      {"an unknown client", std::string(R"({"error":"invalid_client","error_description":"not found"})"),
       ClientProblem::NotFound{}},
      {"a wrong secret", std::string(R"({"error":"unauthorized_client"})"), ClientProblem::WrongSecret{}},
      {"a deleted client", std::string(R"({"error":"deleted_client"})"), ClientProblem::Deleted{}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.script->answer = c.answer;
    const std::uint64_t id = 77;
    auto [tx, rx] = orvel_core::task::oneshot<Outcome>();
    const std::uint64_t asked = r.w().ask(std::move(tx));
    // No answer until the check job ends.
    EXPECT_FALSE(r.start(add(" " + long_name + " ", parts(std::string(" ") + std::string(kId), kSecret), " @@Team.Example "),
                         asked));
    EXPECT_EQ(r.w().accounts().google_client_checks().waits.size(), 1u);
    EXPECT_FALSE(rx.try_take());
    r.drain();
    auto got = rx.try_take();
    ASSERT_TRUE(got);
    (void)id;
    ASSERT_EQ(r.script->forms.size(), 1u);
    EXPECT_EQ(r.script->urls[0], "https://oauth2.googleapis.com/token");
    const std::string& form = r.script->forms[0];
    EXPECT_EQ(form.rfind("grant_type=authorization_code&code=orvel-client-check&client_id=123456789012-", 0), 0u)
        << form;
    EXPECT_NE(form.find("&client_secret=GOCSPX-N3w-S3cret-5e1d&redirect_uri=http%3A%2F%2F127.0.0.1"), std::string::npos)
        << form;
    EXPECT_NE(form.find("&code_verifier=orvel-client-check-orvel-client-check-orvel-client-check"), std::string::npos);
    EXPECT_TRUE(r.w().accounts().google_client_checks().waits.empty());
    EXPECT_EQ(r.count("SELECT count(*) FROM pending_credential"), 0);
    if (c.problem) {
      EXPECT_EQ(*got, checked(c.problem, "123456789012", true));
      EXPECT_EQ(r.clients().size(), 1u);
      EXPECT_EQ(r.secret_files().find(kSecret), std::string::npos);
    } else {
      ASSERT_TRUE(*got);
      auto* added = std::get_if<Answer::GoogleClientAdded>(&(**got).v);
      ASSERT_NE(added, nullptr);
      const auto clients = r.clients();
      ASSERT_EQ(clients.size(), 2u);
      const auto& row = clients[1];
      EXPECT_EQ(row.name, long_name);
      EXPECT_EQ(row.domain, std::optional<std::string>("team.example"));
      EXPECT_EQ(row.project, "123456789012");
      EXPECT_EQ(row.hint, "123456789012-abcd\u2026qrst");
      EXPECT_EQ(row.client_id, std::optional<std::string>(kId));
      EXPECT_EQ(row.host, kHost);
      EXPECT_EQ(row.id.size(), 36u);
      EXPECT_NE(row.id, row.credential);
      EXPECT_EQ(added->value, Accounts::public_client(row));
      // The configuration text is kept under the row's handle, and only there.
      auto item = secrets::open(r.w().profile, row.credential, row.host, false, false);
      ASSERT_TRUE(item);
      auto text = (*item)->get();
      ASSERT_TRUE(text);
      auto config = source_gmail::oauth::Config::parse(text->expose());
      ASSERT_TRUE(config);
      EXPECT_EQ(config->client_secret.expose(), kSecret);
    }
    expect_no_secret(*got);
  }
}

TEST(ClientCheck, StoredClientCheckedWithItsOwnText) {
  Rig r;
  r.script->answer = std::string(R"({"error":"redirect_uri_mismatch"})");
  auto got = r.run(cmd::Command(cmd::CheckGoogleClient{ClientToCheck::Added{"HOME"}, std::nullopt}));
  EXPECT_EQ(got, checked(ClientProblem::RedirectNotAllowed{}, "456", true));
  ASSERT_EQ(r.script->forms.size(), 1u);
  EXPECT_NE(r.script->forms[0].find("client_id=456-efgh"), std::string::npos);
  EXPECT_NE(r.script->forms[0].find(kHomeSecret), std::string::npos);
  // A check stores nothing, whatever Google says.
  r.script->answer = std::string("{}");
  EXPECT_EQ(r.run(cmd::Command(cmd::CheckGoogleClient{ClientToCheck::Added{"c2"}, std::nullopt})),
            checked(std::nullopt, "456", true));
  EXPECT_EQ(r.run(cmd::Command(cmd::CheckGoogleClient{ClientToCheck::New{parts()}, std::nullopt})),
            checked(std::nullopt, "123456789012", true));
  r.script->answer = Err(Fault(Fault::Offline{}));
  EXPECT_EQ(r.run(cmd::Command(cmd::CheckGoogleClient{ClientToCheck::New{parts()}, std::nullopt})),
            checked(std::nullopt, "123456789012", false));
  EXPECT_EQ(r.clients().size(), 1u);
  EXPECT_EQ(r.count("SELECT count(*) FROM pending_credential"), 0);
  expect_no_secret(got);
}

TEST(ClientCheck, StoredTextThatIsNoClientEndsTheJobUnasked) {
  Rig r;
  constexpr std::string_view kHandle = "eeeeeeee-1111-4222-8333-444444444444";
  r.put(kHandle, std::string("GOOGLE_CLIENT_SECRET=") + std::string(kHomeSecret) + "\n", kHost);
  ASSERT_TRUE(r.rig.sql("UPDATE google_clients SET credential='" + std::string(kHandle) + "' WHERE id='c2'"));
  // The job ends before Google is asked: no problem found, Google not asked.
  auto got = r.run(cmd::Command(cmd::CheckGoogleClient{ClientToCheck::Added{"Home"}, std::nullopt}));
  EXPECT_EQ(got, checked(std::nullopt, "456", false));
  EXPECT_TRUE(r.script->forms.empty());
  expect_no_secret(got);
}

TEST(ClientCheck, SameRegistrationAddedTwiceNamesTheFirst) {
  Rig r;
  ASSERT_TRUE(r.run(add("Team", parts())));
  // The same project and hint under another name and secret.
  auto again = r.run(add("Other", parts(kId, "GOCSPX-another")));
  EXPECT_EQ(again, Outcome(Answer(Answer::GoogleClientExists{"Team"})));
  EXPECT_EQ(r.clients().size(), 2u);
  EXPECT_EQ(r.secret_files().find("GOCSPX-another"), std::string::npos);
  EXPECT_EQ(r.count("SELECT count(*) FROM pending_credential"), 0);
  // The name is taken now too.
  EXPECT_EQ(r.run(add("team", parts("999-abcdefghijklmnopqrst.apps.googleusercontent.com"))), kInvalid);
}

TEST(ClientCheck, ResultNobodyWaitsForIsDropped) {
  Rig r;
  r.rt->block_on(r.w().finish(Done(Done::ClientChecked{4242, std::optional<ClientProblem>()})));
  EXPECT_EQ(r.clients().size(), 1u);
  EXPECT_EQ(r.count("SELECT count(*) FROM pending_credential"), 0);
}

TEST(ClientCheck, WithoutATokenRequestNothingStarts) {
  Rig r;
  r.w().accounts().google_client_checks().checker = nullptr;
  auto got = r.start(add("New", parts()), 5);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, kInvalid);
  EXPECT_TRUE(r.w().jobs.is_empty());
  EXPECT_TRUE(r.w().accounts().google_client_checks().waits.empty());
}

}  // namespace client_check_test
}  // namespace orvel_engine::worker
