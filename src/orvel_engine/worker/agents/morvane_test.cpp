// The agent server's address rule, its registration files, model lines and
// the back-off of the connection state; its HTTP side: reading its answers,
// and the real client against the loopback stand-in (tests/servers/morvane.py,
// its own process): discovery and the password, the models request, text
// generation, the exchange's limits, and the stand-in's refusals, dropped
// connections, slow and malformed answers.

#include "orvel_engine/worker/agents/morvane.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/worker/agents/morvane_http.hpp"
#include "orvel_engine/worker/agents/morvane_stand_in_testing.hpp"
#include "orvel_store/testing.hpp"
#include "source_gmail/http/loopback_testing.hpp"

namespace orvel_engine::worker::morvane {
namespace morvane_test {

TEST(Morvane, OnlyTrustedAddressesAreAllowed) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4096", true},
      {"http://127.9.9.9", true},
      {"http://100.64.0.1", true},
      {"http://100.127.255.255", true},
      {"http://100.63.255.255", false},
      {"http://100.128.0.1", false},
      {"http://192.168.1.10", false},
      {"http://[::1]:4096", true},
      {"http://[::ffff:127.0.0.1]", false},
      {"http://LOCALHOST:4096", true},
      {"http://box.ts.net", true},
      {"http://ts.net", false},
      {"http://example.com", false},
      {"https://example.com", true},
      {"https://agent.example/base/", true},
      {"http://me@localhost", false},
      {"http://:pw@localhost", false},
      {"ftp://localhost", false},
      {"  http://localhost  ", true},
      {"localhost:4096", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(allowed(c.url), c.allowed);
  }
}

class Registrations : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir());
    std::ofstream(dir() / name) << text;
  }
  std::filesystem::path dir() { return temp_.path() / "morvane"; }
  static std::string file(const std::string& url) {
    return R"({"url":")" + url + R"(","password":"pw","pid":7})";
  }
  orvel_store::testing::TempDir temp_;
};

TEST_F(Registrations, ServiceJsonComesFirstThenTheOthersByName) {
  write("service-b.json", file("http://127.0.0.1:3"));
  write("service-a.json", file("http://127.0.0.1:2"));
  write("service.json", file("http://127.0.0.1:1//"));
  write("my-service.json", file("http://127.0.0.1:8"));
  write("services.json.bak", file("http://127.0.0.1:9"));
  auto found = local_in(dir());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->url, "http://127.0.0.1:1");
  EXPECT_EQ(found->password.expose(), "pw");
  std::filesystem::remove(dir() / "service.json");
  EXPECT_EQ(local_in(dir())->url, "http://127.0.0.1:2");
  // An unusable file is passed over.
  write("service-a.json", R"({"url":"http://127.0.0.1:2"})");
  EXPECT_EQ(local_in(dir())->url, "http://127.0.0.1:3");
  write("service-b.json", file("http://192.168.1.5"));
  EXPECT_FALSE(local_in(dir()));
  EXPECT_FALSE(local_in(temp_.path() / "absent"));
}

TEST(Morvane, ModelLinesReadBack) {
  struct Case {
    const char* line;
    std::optional<MorvaneModel> model;
  };
  const std::vector<Case> cases = {
      {"morvane\tquick\tQuick", MorvaneModel{"morvane", "quick", "Quick"}},
      {"morvane\tquick", MorvaneModel{"morvane", "quick", "quick"}},
      {"p\tid\t", MorvaneModel{"p", "id", ""}},
      {"p\tid\tName\textra", MorvaneModel{"p", "id", "Name"}},
      {"no tab", std::nullopt},
      {"\tid\tName", std::nullopt},
      {"p\t\tName", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_model(c.line), c.model);
  }
  const MorvaneModel m{"morvane", "a", "A"};
  EXPECT_EQ(parse_model(model_line(m)), m);
  EXPECT_EQ(read_models("p\ta\tA\r\nbad\n\tx\ty\nq\tb"),
            (std::vector<MorvaneModel>{{"p", "a", "A"}, {"q", "b", "b"}}));
}

TEST(Morvane, FailedTurnsWaitLongerUpToAMinute) {
  Open open;
  const auto now = Clock::now();
  std::vector<std::chrono::seconds> waited;
  for (int i = 0; i < 6; ++i) {
    waited.push_back(open.wait);
    open.back_off(now);
  }
  using std::chrono::seconds;
  EXPECT_EQ(waited, (std::vector<seconds>{seconds(4), seconds(8), seconds(16), seconds(32), seconds(60), seconds(60)}));
  EXPECT_EQ(open.due, now + seconds(60));
}

TEST(Morvane, TheNextTurnIsDueWhileConnectedOnly) {
  const auto now = Clock::now();
  const std::int64_t now_ms = 1'700'000'000'000;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    bool active;
    std::optional<std::int64_t> until_ms;
    bool more;
    Clock::time_point due;
    std::optional<Clock::time_point> want;
  };
  const std::vector<Case> cases = {
      {"off", false, std::nullopt, true, now, std::nullopt},
      {"paused by the server", true, now_ms + 2500, true, now, now + milliseconds(2500)},
      {"a pause that has ended", true, now_ms - 1, true, now + seconds(40), now},
      {"due at once", true, std::nullopt, true, now + seconds(40), now},
      {"backing off", true, std::nullopt, false, now + seconds(8), now + seconds(8)},
      {"nothing pending", true, std::nullopt, false, now + seconds(40), now + seconds(15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open open;
    open.link.active = c.active;
    open.link.until_ms = c.until_ms;
    open.more = c.more;
    open.due = c.due;
    EXPECT_EQ(next_turn(open, now_ms, now), c.want);
  }
}

}  // namespace morvane_test
}  // namespace orvel_engine::worker::morvane

namespace orvel_engine::worker::morvane {
namespace {

using orvel_core::SecretText;
using orvel_core::time::now_ms;

constexpr std::string_view kPassword = "St4nd-in-Passw0rd";

TEST(MorvaneAnswers, ModelsAnswer) {
  using Models = std::vector<MorvaneModel>;
  struct Case {
    std::string name;
    std::string body;
    std::optional<Models> want;
  };
  const std::vector<Case> cases = {
      {"provider under each of its names",
       R"({"data":[{"id":"a","provider":"p"},{"id":"b","providerID":"q","name":"B"},{"id":"c","providerId":"r"}]})",
       Models{{"p", "a", "a"}, {"q", "b", "B"}, {"r", "c", "c"}}},
      {"no provider is the server's own, an empty id is dropped", R"({"data":[{"id":"a"},{"id":""}],"more":1})",
       Models{{"morvane", "a", "a"}}},
      {"an empty list", R"({"data":[]})", Models{}},
      {"white space after the value", "{\"data\":[]}  \n", Models{}},
      {"two provider names in one model", R"({"data":[{"id":"a","provider":"p","providerID":"p"}]})", std::nullopt},
      {"a repeated field", R"({"data":[],"data":[]})", std::nullopt},
      {"no data", R"({"models":[]})", std::nullopt},
      {"a model without an id", R"({"data":[{"name":"x"}]})", std::nullopt},
      {"more after the value", R"({"data":[]} x)", std::nullopt},
      {"not JSON", R"({"data":[)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_models_answer(c.body), c.want);
  }
}

TEST(MorvaneAnswers, WrittenAnswer) {
  EXPECT_EQ(read_written(R"({"data":{"text":"Hello","x":1},"y":2})"), "Hello");
  EXPECT_EQ(read_written(R"({"data":{}})"), std::nullopt);
  EXPECT_EQ(read_written(R"({"text":"Hello"})"), std::nullopt);
  EXPECT_EQ(read_written(R"({"data":{"text":"a","text":"b"}})"), std::nullopt);
}

TEST(MorvaneAnswers, BasicAuthorizationIsTheUserAndPasswordInBase64) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pw", "Basic bW9ydmFuZTpwdw=="},
      {"pw1", "Basic bW9ydmFuZTpwdzE="},
      {"pw12", "Basic bW9ydmFuZTpwdzEy"},
      {"", "Basic bW9ydmFuZTo="},
  };
  for (const auto& [password, want] : cases) EXPECT_EQ(basic_authorization(SecretText(password)).expose(), want);
}

// The real client against the stand-in.
class MorvaneStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << morvane_testing::read_all(server.folder() / "log");
    auto built = orvel_core::task::Runtime::build(orvel_core::task::RuntimeOptions{});
    ASSERT_TRUE(built);
    rt = std::move(*built);
  }
  Client registered() {
    auto found = local_in(server.registrations());
    EXPECT_TRUE(found);
    if (!found) return {};
    return Client{found->url, std::move(found->password)};
  }
  orvel_core::Result<Response, Failed> exchange(Client to, Request request) {
    auto call = http;
    return rt->block_on(call(std::move(to), std::move(request)));
  }
  orvel_core::Result<std::vector<MorvaneModel>, Failed> models(Client to) {
    auto call = models_over(http);
    return rt->block_on(call(std::move(to)));
  }
  orvel_core::Result<std::string, Failed> write(Client to, std::string prompt) {
    auto call = prompt_over(http);
    return rt->block_on(call(std::move(to), std::move(prompt)));
  }

  morvane_testing::StandIn server{kPassword};
  std::unique_ptr<orvel_core::task::Runtime> rt;
  HttpCall http = shared_http();
};

TEST_F(MorvaneStandInTest, TheRegisteredServerListsItsModels) {
  server.script(R"({"models":[{"id":"morvane-quick","providerID":"morvane","name":"Quick"},{"id":"big"}]})");
  Client to = registered();
  EXPECT_EQ(to.address, server.base());
  EXPECT_EQ(to.password.expose(), kPassword);
  auto got = models(std::move(to));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<MorvaneModel>{{"morvane", "morvane-quick", "Quick"}, {"morvane", "big", "big"}}));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find(R"("method": "GET", "path": "/api/model?types=decision", "body": null, "auth": true)"),
            std::string::npos)
      << seen[0];
  // The password never reaches what the server writes down.
  EXPECT_EQ(seen[0].find(kPassword), std::string::npos);
}

TEST_F(MorvaneStandInTest, HowTheModelsRequestFails) {
  struct Case {
    std::string name;
    std::string script;
    std::string password;
    Failed want;
  };
  const std::vector<Case> cases = {
      {"a wrong password", "{}", "wrong", Failed::Password},
      {"forbidden", R"({"behave":{"models":{"status":403,"body":"{}"}}})", std::string(kPassword), Failed::Password},
      {"another status", R"({"behave":{"models":{"status":500,"body":"{}"}}})", std::string(kPassword),
       Failed::BadAnswer},
      {"a refusal", R"({"behave":{"models":{"refuse":30}}})", std::string(kPassword), Failed::BadAnswer},
      {"malformed JSON", R"({"behave":{"models":{"malformed":true}}})", std::string(kPassword), Failed::BadAnswer},
      {"a body over the limit", R"({"behave":{"models":{"big":1048577}}})", std::string(kPassword),
       Failed::BadAnswer},
      {"a redirect, not followed", R"({"behave":{"models":{"redirect":"/api/model"}}})", std::string(kPassword),
       Failed::BadAnswer},
      {"a dropped connection", R"({"behave":{"models":{"drop":true}}})", std::string(kPassword), Failed::Unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.script(c.script);
    auto got = models(Client{server.base(), SecretText(c.password)});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
  }
  // The redirect was not followed: its target was never asked for.
  for (const auto& line : server.requests()) EXPECT_EQ(line.find(R"("path": "/api/model")"), std::string::npos) << line;
}

TEST_F(MorvaneStandInTest, NoServerListeningIsUnreachable) {
  const auto port = source_gmail::http::testing::closed_loopback_port();
  auto got = models(Client{"http://127.0.0.1:" + std::to_string(port), SecretText(kPassword)});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Failed::Unreachable);
}

TEST_F(MorvaneStandInTest, TheExchangeSendsJsonAndBoundsTheBody) {
  // A body of exactly the limit is read; one byte more is not.
  server.script(R"({"behave":{"models":{"big":1048576}}})");
  auto got = exchange(registered(), Request{"GET", std::string(kModelsRoute), std::nullopt});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200u);
  EXPECT_EQ(got->body.size(), kBodyLimit);
  server.script(R"({"behave":{"models":{"big":1048577}}})");
  got = exchange(registered(), Request{"GET", std::string(kModelsRoute), std::nullopt});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Failed::BadAnswer);

  server.script("{}");
  got = exchange(registered(), Request{"POST", "/api/experimental/generate/decisions", R"({"x":1})"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, R"({"data": {"answers": []}})");
  const auto seen = server.requests();
  EXPECT_NE(seen.back().find(R"("body": {"x": 1}, "auth": true, "content_type": "application/json")"),
            std::string::npos)
      << seen.back();
}

TEST_F(MorvaneStandInTest, ARefusalCarriesItsRetryTime) {
  server.script(R"({"behave":{"decisions":{"refuse":120}}})");
  auto got = exchange(registered(), Request{"POST", "/api/experimental/generate/decisions", "{}"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 429u);
  EXPECT_EQ(retry_after(got->retry_after, now_ms()), 120000);
  server.script(R"({"behave":{"decisions":{"refuse":null}}})");
  got = exchange(registered(), Request{"POST", "/api/experimental/generate/decisions", "{}"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 429u);
  EXPECT_EQ(got->retry_after, std::nullopt);
  EXPECT_EQ(retry_after(got->retry_after, now_ms()), 3'600'000);
}

TEST_F(MorvaneStandInTest, AnAnswerSlowerThanTheLimitIsUnreachable) {
  server.script(R"({"behave":{"decisions":{"slow":3}}})");
  auto got = exchange(registered(), Request{"POST", "/api/experimental/generate/decisions", "{}",
                                            std::chrono::milliseconds(300)});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Failed::Unreachable);
  // Within its limit a slow answer is taken.
  server.script(R"({"behave":{"decisions":{"slow":0.3}}})");
  got = exchange(registered(), Request{"POST", "/api/experimental/generate/decisions", "{}"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200u);
}

TEST_F(MorvaneStandInTest, TextGeneration) {
  server.script(R"({"text":"The meeting is on Tuesday."})");
  auto got = write(registered(), "When is the meeting?");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "The meeting is on Tuesday.");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find(R"("method": "POST", "path": "/api/experimental/generate/text", )"
                         R"("body": {"prompt": "When is the meeting?"}, "auth": true, )"
                         R"("content_type": "application/json")"),
            std::string::npos)
      << seen[0];

  struct Case {
    std::string name;
    std::string script;
    Failed want;
  };
  const std::vector<Case> cases = {
      {"malformed JSON", R"({"behave":{"text":{"malformed":true}}})", Failed::BadAnswer},
      {"no text", R"({"behave":{"text":{"status":200,"body":"{\"data\":{}}"}}})", Failed::BadAnswer},
      {"a redirect", R"({"behave":{"text":{"redirect":"/elsewhere"}}})", Failed::BadAnswer},
      {"a refusal", R"({"behave":{"text":{"refuse":5}}})", Failed::BadAnswer},
      {"a dropped connection", R"({"behave":{"text":{"drop":true}}})", Failed::Unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.script(c.script);
    auto failed = write(registered(), "x");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.want);
  }
}

TEST(MorvaneStandInTls, OverHttpsTheTestAuthorityIsTrusted) {
  orvel_testing::TestAuthority ca;
  ASSERT_TRUE(ca.ok());
  morvane_testing::StandIn server(kPassword, &ca);
  ASSERT_TRUE(server.ok()) << morvane_testing::read_all(server.folder() / "log");
  auto found = local_in(server.registrations());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->url, server.base("https"));
  auto built = orvel_core::task::Runtime::build(orvel_core::task::RuntimeOptions{});
  ASSERT_TRUE(built);
  auto call = models_over(shared_http());
  auto got = (*built)->block_on(call(Client{found->url, std::move(found->password)}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1u);
}

}  // namespace
}  // namespace orvel_engine::worker::morvane
