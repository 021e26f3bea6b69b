#include "orvel_server/local.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_server/registration.hpp"
#include "orvel_server/registration_testing.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace local_test {

namespace fs = std::filesystem;
namespace json = orvel_core::json;
using orvel_server::local::CallError;
using orvel_server::registration_testing::HeldLock;
using orvel_server::registration_testing::kSecret;
using orvel_server::registration_testing::register_service;
using orvel_server::registration_testing::Reply;
using orvel_server::registration_testing::Server;
using Kind = CallError::Kind;

struct Running {
  orvel_testing::TempDir tmp;
  fs::path profile = tmp.path() / "p";
  Server server;
  HeldLock lock{profile};
  Running() { register_service(profile, server.url()); }
};

std::string raw(std::string_view head_lines, std::string_view body) {
  return "HTTP/1.1 " + std::string(head_lines) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

TEST(LocalCall, JudgesTheAnswer) {
  Running s;
  struct Case {
    std::string name;
    Reply reply;
    std::optional<std::string> value;  // compact JSON of the result
    CallError error;
  };
  const std::vector<Case> cases = {
      {"a JSON answer", {200, R"({"a":[1,2]})"}, R"({"a":[1,2]})", {}},
      {"204 without a body is null", {204, ""}, "null", {}},
      {"the text null is null", {200, "null"}, "null", {}},
      {"null in white space is no JSON answer", {200, " null "}, std::nullopt, {Kind::Malformed, {}}},
      {"plain text", {200, "done"}, std::nullopt, {Kind::Malformed, {}}},
      {"origin refused", {403, R"({"error":"origin"})"}, std::nullopt, {Kind::Refused, "origin"}},
      {"500 with an empty body", {500, ""}, std::nullopt, {Kind::Refused, "Tovra's service refused (500)."}},
      {"refusal by message", {400, R"({"error":1,"message":"m","reason":"r"})"}, std::nullopt, {Kind::Refused, "m"}},
      {"refusal by reason", {409, R"({"reason":"why"})"}, std::nullopt, {Kind::Refused, "why"}},
      {"refusal that is not JSON", {409, "no"}, std::nullopt, {Kind::Refused, "Tovra's service refused (409)."}},
      {"chunked, though readable", {0, "", raw("200 OK\r\ntransfer-encoding: chunked", "{}")}, std::nullopt,
       {Kind::Malformed, {}}},
      {"a longer length than sent", {0, "", raw("200 OK\r\nContent-Length: 10", "{}")}, std::nullopt,
       {Kind::NotRunning, {}}},
      {"a shorter length cuts the body", {0, "", raw("200 OK\r\nContent-Length: 7", R"({"a":1}trailing)")},
       R"({"a":1})", {}},
      {"a cut body that is no JSON", {0, "", raw("200 OK\r\nContent-Length: 3", R"({"a":1})")}, std::nullopt,
       {Kind::Malformed, {}}},
      {"the last length counts", {0, "", raw("200 OK\r\nContent-Length: 1\r\ncontent-length: 2", "{}x")}, "{}", {}},
      {"a length that is no number", {0, "", raw("200 OK\r\nContent-Length: many", "[]")}, "[]", {}},
      {"no blank line", {0, "", "HTTP/1.1 200 OK\r\n"}, std::nullopt, {Kind::Malformed, {}}},
      {"no status", {0, "", raw("OK", "{}")}, std::nullopt, {Kind::Malformed, {}}},
      {"head not UTF-8", {0, "", raw("200 \xc3", "{}")}, std::nullopt, {Kind::Malformed, {}}},
      {"over a mebibyte", {200, "\"" + std::string(1 << 20, 'x') + "\""}, std::nullopt, {Kind::Malformed, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.server.on("GET /api/x", c.reply);
    auto got = orvel_server::local::call(s.profile, "GET", "/api/x", std::nullopt);
    if (c.value) {
      EXPECT_TRUE(got) << got.error().debug();
      if (got) {
        EXPECT_EQ(json::render(*got), *c.value);
      }
    } else {
      EXPECT_FALSE(got) << json::render(*got);
      if (!got) {
        EXPECT_EQ(got.error(), c.error) << got.error().debug();
      }
    }
  }
}

TEST(LocalCall, TheRequestItSends) {
  Running s;
  s.server.on("POST /api/pair?setup=1", {200, "{}"});
  auto body = json::parse(R"({"b":true})");
  ASSERT_TRUE(body);
  ASSERT_TRUE(orvel_server::local::call(s.profile, "POST", "/api/pair?setup=1", *body));
  ASSERT_TRUE(orvel_server::local::call(s.profile, "POST", "/api/pair?setup=1", std::nullopt));
  const auto seen = s.server.seen();
  ASSERT_EQ(seen.size(), 2u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.server.port());
  const std::string bearer = "Authorization: Bearer " + std::string(kSecret);
  EXPECT_EQ(seen[0].head, "POST /api/pair?setup=1 HTTP/1.1\r\n" + host + "\r\n" + bearer +
                              "\r\nAccept: application/json\r\nContent-Type: application/json\r\nContent-Length: "
                              "10\r\nConnection: close");
  EXPECT_EQ(seen[0].body, R"({"b":true})");
  EXPECT_EQ(seen[1].head, "POST /api/pair?setup=1 HTTP/1.1\r\n" + host + "\r\n" + bearer +
                              "\r\nAccept: application/json\r\nContent-Length: 0\r\nConnection: close");
}

TEST(LocalCall, NotRunning) {
  using namespace std::chrono_literals;
  {
    // A slow service: the read limit (shortened here) gives up on it.
    Running s;
    s.server.on("GET /api/info", {200, "{}", "", true});
    auto got = orvel_server::local::call(s.profile, "GET", "/api/info", std::nullopt, {500ms, 100ms, 2000ms});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::NotRunning);
  }
  {
    // A registration of a dead process: no connection is tried.
    orvel_testing::TempDir tmp;
    Server server;
    HeldLock lock(tmp.path());
    register_service(tmp.path(), server.url(), 2147483647L);
    auto got = orvel_server::local::call(tmp.path(), "GET", "/api/info", std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::NotRunning);
    EXPECT_TRUE(server.seen().empty());
  }
  {
    // Registered, but nothing listens; and a registration that is not loopback.
    orvel_testing::TempDir tmp;
    HeldLock lock(tmp.path());
    Server gone;
    const std::string url = gone.url();
    gone.close();
    for (const std::string& at : {url, std::string("http://localhost:1")}) {
      SCOPED_TRACE(at);
      register_service(tmp.path(), at);
      auto got = orvel_server::local::call(tmp.path(), "GET", "/api/info", std::nullopt);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "Tovra's service isn't running.");
    }
  }
}

TEST(LocalCall, FindsTheServiceThroughTheRegistrationItWrote) {
  orvel_testing::TempDir tmp;
  Server server;
  HeldLock lock(tmp.path());
  auto written = orvel_server::registration::register_(tmp.path(), "9.9", server.url());
  ASSERT_TRUE(written) << written.error().message();
  server.on("GET /api/info", {200, R"({"version":"9.9"})"});
  auto got = orvel_server::local::call(tmp.path(), "GET", "/api/info", std::nullopt);
  ASSERT_TRUE(got) << got.error().debug();
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].head.find("Authorization: Bearer " + written->secret + "\r\n"), std::string::npos);
}

TEST(LocalCall, AnEmptyAnswerIsNoService) {
  auto got = orvel_server::local::judge("");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::NotRunning);
}

TEST(LocalCall, ErrorTexts) {
  EXPECT_EQ((CallError{Kind::Malformed, {}}).text(), "Tovra's service gave an answer that couldn't be read.");
  EXPECT_EQ((CallError{Kind::Refused, "origin"}).text(), "origin");
  EXPECT_EQ((CallError{Kind::Refused, "origin"}).debug(), "Refused(\"origin\")");
  EXPECT_EQ((CallError{Kind::NotRunning, {}}).debug(), "NotRunning");
}

}  // namespace local_test
