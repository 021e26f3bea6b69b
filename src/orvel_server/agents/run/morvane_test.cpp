// Session targets: finding the agent server through registration folders the
// test writes, and runs against the loopback stand-in of the server
// (tests/servers/morvane.py) as its own process.

#include "orvel_server/agents/run/morvane.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/agents/morvane_stand_in_testing.hpp"
#include "orvel_testing/servers.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::agents::run {
namespace {

namespace json = orvel_core::json;
namespace fs = std::filesystem;
using orvel_engine::worker::morvane_testing::read_all;
using orvel_engine::worker::morvane_testing::StandIn;

constexpr std::string_view kPassword = "pw-of-the-stand-in";

// The environment's state folders as they were, put back after each test.
class Environment : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_STATE_HOME", "HOME"})
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      else saved_.emplace_back(name, std::nullopt);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_)
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
  }
  static void state_home(const fs::path& p) { ::setenv("XDG_STATE_HOME", p.c_str(), 1); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string registration(std::string_view url, std::string_view password = "pw") {
  return json::to_text(json::Value(
      json::Object{{"password", json::Value(password)}, {"pid", json::Value(7)}, {"url", json::Value(url)}}));
}

class Registrations : public Environment {
 protected:
  // A state base holding folder "morvane" with these files.
  fs::path base(const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path b = dir.path() / ("base" + std::to_string(count_++));
    fs::create_directories(b / "morvane");
    for (const auto& [name, text] : files) std::ofstream(b / "morvane" / name, std::ios::binary) << text;
    return b;
  }
  orvel_testing::TempDir dir{"run-registrations"};

 private:
  int count_ = 0;
};

TEST_F(Registrations, TheFolderDecidesWhichFileIsUsed) {
  using Files = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Files files;
    std::optional<std::string> address;
  };
  const std::vector<Case> cases = {
      {"empty folder", {}, std::nullopt},
      {"service.json first", {{"service-1.json", registration("http://127.0.0.1:1")},
                              {"service.json", registration("http://127.0.0.1:2")}},
       "http://127.0.0.1:2"},
      {"the others by name", {{"service-b.json", registration("http://127.0.0.1:3")},
                              {"service-a.json", registration("http://127.0.0.1:4")}},
       "http://127.0.0.1:4"},
      {"an unacceptable service.json is passed over", {{"service.json", registration("http://10.0.0.1")},
                                                       {"service-2.json", registration("http://127.0.0.1:5")}},
       "http://127.0.0.1:5"},
      {"other names are not registrations", {{"server.json", registration("http://127.0.0.1:6")},
                                             {"service.txt", registration("http://127.0.0.1:7")},
                                             {"services", registration("http://127.0.0.1:8")},
                                             {"service-extra.json", registration("http://127.0.0.1:9")}},
       "http://127.0.0.1:9"},
      {"bad JSON is passed over", {{"service.json", "{\"url\": \"http://127.0.0.1:1\""},
                                   {"service-1.json", R"({"url":"http://127.0.0.1:1"})"},
                                   {"service-2.json", R"({"url":7,"password":"pw"})"},
                                   {"service-3.json", registration("http://127.0.0.1:10")}},
       "http://127.0.0.1:10"},
      {"text that is not UTF-8 is passed over", {{"service.json", "{\"url\":\"http://127.0.0.1:1\",\"password\":\"\xff\"}"},
                                                 {"service-1.json", registration("http://127.0.0.1:11")}},
       "http://127.0.0.1:11"},
      {"trailing slashes go", {{"service.json", registration("http://127.0.0.1:12//")}}, "http://127.0.0.1:12"},
      {"a base path is kept", {{"service.json", registration("https://agent.example/base/")}},
       "https://agent.example/base"},
      {"white space around the url", {{"service.json", registration("  http://localhost:13/ \n")}},
       "http://localhost:13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_home(base(c.files));
    auto found = local();
    ASSERT_EQ(found.has_value(), c.address.has_value());
    if (found) {
      EXPECT_EQ(found->address, *c.address);
      EXPECT_EQ(found->password.expose(), "pw");
    }
  }
}

TEST_F(Registrations, AFileThatCannotBeReadIsPassedOver) {
  const fs::path b = base({{"service-1.json", registration("http://127.0.0.1:2")}});
  fs::create_directory(b / "morvane" / "service.json");
  state_home(b);
  auto found = local();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->address, "http://127.0.0.1:2");
}

TEST_F(Registrations, WhereTheStateFolderIs) {
  // No folder "morvane", or one that is a file: nothing.
  const fs::path bare = dir.path() / "bare";
  fs::create_directories(bare);
  state_home(bare);
  EXPECT_FALSE(local());
  std::ofstream(bare / "morvane") << registration("http://127.0.0.1:1");
  EXPECT_FALSE(local());
  // Without XDG_STATE_HOME, under the home folder.
  const fs::path home = dir.path() / "home";
  fs::create_directories(home / ".local" / "state" / "morvane");
  std::ofstream(home / ".local" / "state" / "morvane" / "service.json") << registration("http://127.0.0.1:2");
  ::unsetenv("XDG_STATE_HOME");
  ::setenv("HOME", home.c_str(), 1);
  auto found = local();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->address, "http://127.0.0.1:2");
  ::unsetenv("HOME");
  EXPECT_FALSE(state_folder());
  EXPECT_FALSE(local());
}

TEST(SessionAddresses, OnlyTrustedAddressesAreAccepted) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:4096", true},
      {"http://127.0.0.2", true},
      {"http://127.1:80/", true},
      {"http://[::1]:4096", true},
      {"http://[0:0:0:0:0:0:0:1]", true},
      {"http://[::ffff:127.0.0.1]", false},
      {"http://100.64.0.1", true},
      {"http://100.127.255.255", true},
      {"http://100.63.255.255", false},
      {"http://100.128.0.1", false},
      {"http://10.0.0.1", false},
      {"http://LOCALHOST:4096", true},
      {"http://box.tail1234.ts.net:4096", true},
      {"http://Box.TS.NET", true},
      {"http://ts.net", false},
      {"http://example.com", false},
      {"https://example.com", true},
      {"https://10.0.0.1:8443/x", true},
      {"http://me@localhost", false},
      {"http://me:pw@localhost", false},
      {"http://:pw@localhost", false},
      {"https://me@example.com", false},
      {"ftp://localhost", false},
      {"file:///tmp/x", false},
      {"localhost:4096", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(accepted(registration(url)).has_value(), ok);
  }
  EXPECT_FALSE(accepted(R"({"url":"http://127.0.0.1"})"));
  EXPECT_FALSE(accepted(R"({"password":"pw"})"));
  EXPECT_FALSE(accepted("[]"));
}

TEST(SessionAnswers, TheNewSessionsIdIsRead) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"data":{"id":"ses_1"}})", "ses_1"},
      {R"({"data":{"id":"ses_2","title":"t"},"more":[1]})", "ses_2"},
      {R"({"data":{"id":""}})", std::nullopt},
      {R"({"data":{}})", std::nullopt},
      {R"({"data":null})", std::nullopt},
      {R"({"id":"ses_3"})", std::nullopt},
      {R"({"data":[)", std::nullopt},
      {"", std::nullopt},
      {"{\"data\":{\"id\":\"\xff\"}}", std::nullopt},
  };
  for (const auto& [body, id] : cases) EXPECT_EQ(created_id(body), id) << body;
}

// Runs of session targets against the stand-in, whose registration is in
// the state folder the environment names.
class SessionRuns : public Environment {
 protected:
  void SetUp() override {
    Environment::SetUp();
    auto built = orvel_core::task::Runtime::build({});
    ASSERT_TRUE(built);
    rt = std::move(*built);
  }

  Outcome go(std::string session, std::string text = "Look at this.", std::string key = "hook|m1",
             Limits limits = {}) {
    Target target{MorvaneTarget{std::move(session), std::nullopt}};
    json::Value payload(json::Object{});
    auto running = run(std::move(target), std::move(payload), std::move(text), std::move(key), limits);
    return rt->block_on(std::move(running));
  }

  // The requests the server was sent, each as its JSON line.
  static std::vector<json::Value> requests(const StandIn& server) {
    std::vector<json::Value> out;
    for (const auto& line : server.requests()) {
      auto v = json::parse(line);
      EXPECT_TRUE(v) << line;
      if (v) out.push_back(std::move(*v));
    }
    return out;
  }
  static std::string field(const json::Value& request, std::string_view name) {
    const json::Value* v = request.find(name);
    return v && v->is_string() ? std::string(v->as_string()) : std::string("(none)");
  }

  std::unique_ptr<orvel_core::task::Runtime> rt;
};

TEST_F(SessionRuns, ANewSessionIsOpenedThenPrompted) {
  StandIn server(kPassword);
  ASSERT_TRUE(server.ok()) << read_all(server.folder() / "log");
  state_home(server.folder());
  const std::string line(120, 'x');
  const std::string text = "\n  \n  " + line + "  \nsecond line \"quoted\"\n";
  EXPECT_EQ(go("new", text, "hook|m1"), Outcome::done("Sent to the Morvane session session-1."));
  auto got = requests(server);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(field(got[0], "method"), "POST");
  EXPECT_EQ(field(got[0], "path"), "/api/session");
  EXPECT_EQ(field(got[0], "content_type"), "application/json");
  EXPECT_TRUE(got[0].find("auth")->as_bool());
  EXPECT_EQ(field(got[0], "raw"), "{\"id\":\"" + derived("hook|m1", "session") + "\",\"title\":\"" +
                                      std::string(80, 'x') + "\"}");
  EXPECT_EQ(field(got[1], "method"), "POST");
  EXPECT_EQ(field(got[1], "path"), "/api/session/session-1/prompt");
  EXPECT_EQ(field(got[1], "content_type"), "application/json");
  EXPECT_TRUE(got[1].find("auth")->as_bool());
  EXPECT_EQ(field(got[1], "raw"), json::to_text(json::Value(json::Object{
                                      {"delivery", json::Value("queue")},
                                      {"id", json::Value(derived("hook|m1", "prompt"))},
                                      {"text", json::Value(text)}})));
  EXPECT_TRUE(field(got[1], "raw").starts_with("{\"delivery\":\"queue\",\"id\":\"orvel_"));

  // The same key asks for the same ids; another key for others. A blank
  // text gives an empty title.
  EXPECT_EQ(go("new", text, "hook|m1"), Outcome::done("Sent to the Morvane session session-2."));
  EXPECT_EQ(go("new", " \n\t\n", "hook|m2"), Outcome::done("Sent to the Morvane session session-3."));
  got = requests(server);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(field(got[2], "raw"), field(got[0], "raw"));
  EXPECT_EQ(got[3].find("body")->find("id")->as_string(), derived("hook|m1", "prompt"));
  EXPECT_EQ(field(got[4], "raw"), "{\"id\":\"" + derived("hook|m2", "session") + "\",\"title\":\"\"}");
  EXPECT_EQ(got[5].find("body")->find("id")->as_string(), derived("hook|m2", "prompt"));
  EXPECT_NE(derived("hook|m1", "prompt"), derived("hook|m2", "prompt"));
}

TEST_F(SessionRuns, AnExistingSessionIsPromptedDirectly) {
  StandIn server(kPassword);
  ASSERT_TRUE(server.ok()) << read_all(server.folder() / "log");
  state_home(server.folder());
  EXPECT_EQ(go("ses_abc-1", "Hello", "press|1"), Outcome::done("Sent to the Morvane session ses_abc-1."));
  auto got = requests(server);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(field(got[0], "path"), "/api/session/ses_abc-1/prompt");
  EXPECT_EQ(field(got[0], "raw"),
            "{\"delivery\":\"queue\",\"id\":\"" + derived("press|1", "prompt") + "\",\"text\":\"Hello\"}");
}

TEST_F(SessionRuns, FailuresSayWhatWentWrong) {
  StandIn server(kPassword);
  ASSERT_TRUE(server.ok()) << read_all(server.folder() / "log");
  state_home(server.folder());
  struct Case {
    const char* script;
    const char* session;
    Outcome want;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {R"({"behave":{"session":{"status":401}}})", "new", Outcome::failed("Morvane refused it (401)."), 1},
      {R"({"behave":{"session":{"status":403}}})", "new", Outcome::failed("Morvane refused it (403)."), 1},
      {R"({"behave":{"session":{"status":404}}})", "new", Outcome::failed("Morvane refused it (404)."), 1},
      {R"({"behave":{"session":{"status":302}}})", "new", Outcome::failed("Morvane refused it (302)."), 1},
      {R"({"behave":{"session":{"status":503}}})", "new", Outcome::retry("Morvane had a problem (503)."), 1},
      {R"({"behave":{"prompt":{"status":500}}})", "new", Outcome::retry("Morvane had a problem (500)."), 2},
      {R"({"behave":{"prompt":{"status":404}}})", "ses_gone", Outcome::failed("Morvane has no session ses_gone."), 1},
      {R"({"behave":{"prompt":{"status":403}}})", "ses_x", Outcome::failed("Morvane refused it (403)."), 1},
      {R"({"behave":{"prompt":{"status":204}}})", "ses_x", Outcome::done("Sent to the Morvane session ses_x."), 1},
      {R"({"behave":{"session":{"malformed":true}}})", "new",
       Outcome::failed("Morvane gave an answer that couldn't be read."), 1},
      {R"({"behave":{"session":{"status":200,"body":"{\"data\":{\"id\":\"\"}}"}}})", "new",
       Outcome::failed("Morvane gave an answer that couldn't be read."), 1},
      {R"({"behave":{"session":{"status":200,"body":"{\"data\":{}}"}}})", "new",
       Outcome::failed("Morvane gave an answer that couldn't be read."), 1},
      {R"({"behave":{"session":{"status":201,"body":"{\"data\":{\"id\":\"ses_9\",\"x\":1},\"y\":2}"}}})", "new",
       Outcome::done("Sent to the Morvane session ses_9."), 2},
      {R"({"behave":{"session":{"big":2000000}}})", "new",
       Outcome::failed("Morvane gave an answer that couldn't be read."), 1},
      {R"({"behave":{"session":{"drop":true}}})", "new", Outcome::retry("Morvane didn't answer."), 1},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    server.script(c.script);
    EXPECT_EQ(go(c.session), c.want);
    const auto got = server.requests();
    EXPECT_EQ(got.size() - seen, c.requests);
    seen = got.size();
  }
  // The prompt went to the session the answer named.
  const auto all = requests(server);
  EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                          [](const json::Value& r) { return field(r, "path") == "/api/session/ses_9/prompt"; }));

  // No answer within the limit.
  server.script(R"({"behave":{"session":{"slow":2}}})");
  Limits limits;
  limits.request = std::chrono::milliseconds(300);
  EXPECT_EQ(go("new", "t", "k", limits), Outcome::retry("Morvane had a problem (no answer)."));

  // A password the server does not take.
  server.script("{}");
  std::ofstream(server.registrations() / "service.json") << registration(server.base() + "/", "not-it");
  EXPECT_EQ(go("new"), Outcome::failed("Morvane refused it (401)."));
  EXPECT_FALSE(requests(server).back().find("auth")->as_bool());
}

TEST_F(SessionRuns, NoServerToReach) {
  orvel_testing::TempDir dir{"run-no-server"};
  state_home(dir.path());
  EXPECT_EQ(go("new"), Outcome::retry("Morvane isn't running on this computer."));
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(go("ses_1"), Outcome::retry("Morvane isn't running on this computer."));

  // A registration where nothing listens.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  fs::create_directories(dir.path() / "morvane");
  std::ofstream(dir.path() / "morvane" / "service.json")
      << registration("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  state_home(dir.path());
  EXPECT_EQ(go("new"), Outcome::retry("Morvane didn't answer."));
}

TEST_F(SessionRuns, OverHttpsTheServerIsVerified) {
  orvel_testing::TestAuthority ca;
  ASSERT_TRUE(ca.ok());
  StandIn server(kPassword, &ca);
  ASSERT_TRUE(server.ok()) << read_all(server.folder() / "log");
  state_home(server.folder());
  EXPECT_EQ(go("new"), Outcome::done("Sent to the Morvane session session-1."));
  EXPECT_EQ(requests(server).size(), 2u);
}

}  // namespace
}  // namespace orvel_server::agents::run
