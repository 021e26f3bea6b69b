// The service's own routes and the router's outer layer on requests made in
// memory: command bodies, the large-body gate, health and info, the stop
// flag, and the router's answers for unknown hosts, methods and places.

#include "orvel_server/http/routes.hpp"

#include <gtest/gtest.h>

#include "orvel_server/guard/guard.hpp"
#include "orvel_server/http/admission.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_server/http/large.hpp"
#include "orvel_server/http/router.hpp"
#include "orvel_server/http/served_testing.hpp"

namespace orvel_server::http {
namespace {

using testing::ServedRig;

TEST(CommandRequest, ReadsTheCommandAndItsOptionalTexts) {
  struct Case {
    const char* body;
    bool ok;
    std::optional<std::string> at;
  };
  const Case cases[] = {
      {R"({"command":"Directory"})", true, std::nullopt},
      {R"({"command":"Directory","at":null,"key":null,"other":[1,2]})", true, std::nullopt},
      {R"( {"command":"Directory","at":"laptop"} )", true, "laptop"},
      {R"({"command":"Directory","at":5})", false, std::nullopt},
      {R"({"command":{"NoSuchCommand":{}}})", false, std::nullopt},
      {R"({"at":"laptop"})", false, std::nullopt},
      {R"(["Directory"])", false, std::nullopt},
      {R"({"command":"Directory"} trailing)", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto m = command_request(c.body);
    ASSERT_EQ(m.has_value(), c.ok);
    if (m) {
      EXPECT_EQ(m->id, 0u);
      EXPECT_EQ(m->at, c.at);
    }
  }
}

TEST(CommandRequest, AMisfitNamesTheRecordOrTheMember) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("Directory")", "struct CommandRequest"},
      {R"(7)", "struct CommandRequest"},
      {R"({"at":"laptop"})", "command"},
      {R"({"command":"Directory","key":5})", "expected a string"},
  };
  for (const auto& [body, named] : cases) {
    SCOPED_TRACE(body);
    auto read = read_command_request(body);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message.find(named), std::string::npos) << read.error().message;
  }
  auto read = read_command_request(R"({"command":"Directory","at":"laptop","key":"k1"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at, std::optional<std::string>("laptop"));
  EXPECT_EQ(read->key, std::optional<std::string>("k1"));
  // The record's three values in order read as well.
  auto listed = read_command_request(R"(["Directory","laptop",null])");
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->at, std::optional<std::string>("laptop"));
  EXPECT_EQ(listed->key, std::nullopt);
  // A text that is not UTF-8 is refused.
  EXPECT_FALSE(read_command_request("{\"command\":\"Directory\",\"at\":\"\xff\"}"));
}

TEST(LargeBodies, EightPermitsAtOnceTheNinthRefused) {
  Permits gate(kLargePermits);
  std::vector<Permits::Permit> held;
  for (int i = 0; i < kLargePermits; ++i) {
    auto p = gate.try_take();
    ASSERT_TRUE(p);
    held.push_back(std::move(*p));
  }
  EXPECT_FALSE(gate.try_take());
  held.pop_back();
  EXPECT_TRUE(gate.try_take());
}

TEST(ServiceRoutes, HealthInfoAndTheStopFlag) {
  ServedRig rig;
  std::shared_ptr<const Served> served = rig.served;
  auto r1 = rig.request("GET", "/api/health");
  auto health_answer = testing::run(health(served, std::move(r1)));
  EXPECT_EQ(health_answer.status, 200u);
  EXPECT_EQ(health_answer.body, R"({"healthy":true})");

  auto r2 = rig.request("GET", "/api/info");
  auto refused = testing::run(info(served, std::move(r2)));
  EXPECT_EQ(refused.status, 401u);
  auto r3 = rig.local("GET", "/api/info");
  auto asked = testing::run(info(served, std::move(r3)));
  EXPECT_EQ(asked.status, 200u);
  EXPECT_EQ(asked.body, R"({"version":"1.0.0-test","protocol":1,"remote":{"enabled":false,"url":null},"local":true})");
  auto r4 = rig.request("GET", "/api/info", {{"Authorization", rig.password_header()}});
  auto by_password = testing::run(info(served, std::move(r4)));
  EXPECT_NE(by_password.body.find(R"("local":false)"), std::string::npos);

  auto watch = rig.served->stop.subscribe();
  auto r5 = rig.request("POST", "/api/service/stop", {{"Authorization", rig.password_header()}});
  auto not_local = testing::run(stop(served, std::move(r5)));
  EXPECT_EQ(not_local.status, 403u);
  EXPECT_TRUE(not_local.body.empty());
  EXPECT_FALSE(watch.borrow());
  auto r6 = rig.local("POST", "/api/service/stop");
  auto stopped = testing::run(stop(served, std::move(r6)));
  EXPECT_EQ(stopped.status, 200u);
  EXPECT_TRUE(watch.borrow());
}

TEST(ServiceRouter, UnknownHostsMethodsAndPlaces) {
  ServedRig rig;
  std::shared_ptr<const Served> served = rig.served;
  auto route = router(served);
  auto r1 = rig.request("GET", "/api/health", {{"Host", "evil.example.net"}});
  auto other_host = testing::run(route(std::move(r1)));
  EXPECT_EQ(other_host.status, 421u);
  auto r2 = rig.request("DELETE", "/api/health");
  auto wrong_method = testing::run(route(std::move(r2)));
  EXPECT_EQ(wrong_method.status, 405u);
  EXPECT_EQ(wrong_method.headers.get("Allow"), std::optional<std::string_view>("GET, HEAD"));
  EXPECT_EQ(wrong_method.headers.get("X-Content-Type-Options"), std::optional<std::string_view>("nosniff"));
  auto r4 = rig.request("PUT", "/auth/setup/abc");
  EXPECT_EQ(testing::run(route(std::move(r4))).headers.get("Allow"),
            std::optional<std::string_view>("GET, HEAD, POST"));
  auto r5 = rig.request("GET", "/api/unknown");
  EXPECT_EQ(testing::run(route(std::move(r5))).status, 404u);
  auto r6 = rig.request("GET", "/api/health/");
  EXPECT_EQ(testing::run(route(std::move(r6))).status, 404u);
  auto r3 = rig.request("HEAD", "/api/health");
  auto head = testing::run(route(std::move(r3)));
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.headers.get("Cache-Control"), std::optional<std::string_view>("no-store"));
  auto no_place = rig.request("GET", "/api/health");
  no_place.place.reset();
  EXPECT_EQ(testing::run(route(std::move(no_place))).status, 500u);
  EXPECT_EQ(target_authority("http://127.0.0.1:49731/api/health"), "127.0.0.1:49731");
  EXPECT_EQ(target_authority("/api/health"), "");
}

TEST(ServiceRouter, CredentialsTravelOnlyOnTheirTransport) {
  ServedRig rig;
  std::shared_ptr<const Served> served = rig.served;
  auto route = router(served);
  // Proxy headers on the loopback address: refused before any handler.
  for (const char* header : {"X-Forwarded-For", "X-Forwarded-Proto", "Forwarded", "Via"}) {
    SCOPED_TRACE(header);
    auto r = rig.local("GET", "/api/info", {{header, "1.2.3.4"}});
    auto refused = testing::run(route(std::move(r)));
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, R"({"error":"Remote access requires HTTPS on an allowed host."})");
    EXPECT_EQ(refused.headers.get("Cache-Control"), std::optional<std::string_view>("no-store"));
  }
  // An allowed host through a proxy over plain HTTP, or with the scheme in
  // capitals, is refused; over HTTPS it passes.
  ASSERT_TRUE(rig.served->auth->set_allowed_hosts({"mail.example.com"}));
  auto plain = rig.request("GET", "/api/health", {{"X-Forwarded-Host", "mail.example.com"}});
  EXPECT_EQ(testing::run(route(std::move(plain))).status, 403u);
  auto upper = rig.request("GET", "/api/health",
                           {{"X-Forwarded-Host", "mail.example.com"}, {"X-Forwarded-Proto", "HTTPS"}});
  EXPECT_EQ(testing::run(route(std::move(upper))).status, 403u);
  auto https = rig.request("GET", "/api/health",
                           {{"X-Forwarded-Host", "mail.example.com"}, {"X-Forwarded-Proto", "https"}});
  EXPECT_EQ(testing::run(route(std::move(https))).status, 200u);
}

TEST(ServiceRouter, DeclaredBodiesOverTheRoutesLimit) {
  struct Case {
    const char* method;
    const char* path;
    const char* length;
    bool over;
  };
  const Case cases[] = {
      {"POST", "/api/command", "33554432", false},
      {"POST", "/api/command", "33554433", true},
      {"PUT", "/api/command", "2097152", true},
      {"POST", "/api/files", "67108864", false},
      {"POST", "/api/files", "67108865", true},
      {"GET", "/api/files", "1048577", true},
      {"POST", "/auth/login", "8192", false},
      {"POST", "/auth/login", "8193", true},
      {"POST", "/login", "8193", true},
      {"GET", "/login", "8193", true},
      {"POST", "/authx", "8193", false},
      {"POST", "/authx", "1048577", true},
      {"POST", "/api/pair", "1048576", false},
      {"POST", "/mcp", "4194304", false},
      {"POST", "/mcp", "4194305", true},
      {"POST", "/api/desktop/reply", "4194304", false},
      {"POST", "/api/desktop/reply", "4194305", true},
      {"PUT", "/api/desktop/reply", "1048577", true},
      {"POST", "/api/pair", "+1048577", true},
      {"POST", "/api/pair", "-1", false},
      {"POST", "/api/pair", "1e9", false},
      {"POST", "/api/pair", "", false},
      {"POST", "/api/pair", "18446744073709551616", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.length);
    Headers h;
    h.add("Content-Length", c.length);
    EXPECT_EQ(over_limit(c.method, c.path, h), c.over);
  }
  EXPECT_EQ(declared([] {
              Headers h;
              h.add("Content-Length", "+100");
              return h;
            }()),
            std::optional<std::uint64_t>(100));

  // The router answers 413 before the handler reads anything.
  ServedRig rig;
  std::shared_ptr<const Served> served = rig.served;
  auto route = router(served);
  auto r = rig.local("POST", "/auth/login", {{"Content-Length", "9000"}});
  auto refused = testing::run(route(std::move(r)));
  EXPECT_EQ(refused.status, 413u);
  EXPECT_TRUE(refused.body.empty());
  EXPECT_TRUE(refused.headers.has("Content-Security-Policy"));
}

TEST(ServiceRouter, StillInWhileTheStandingStands) {
  ServedRig rig;
  const guard::Host local{guard::Host::Kind::Local, "127.0.0.1:49731"};
  const guard::Standing by_password{guard::Principal::password(), local, rig.served->auth->generation()};
  const guard::Standing the_app{guard::Principal::local(), local, 0};
  EXPECT_FALSE(still_in(*rig.served, by_password));
  ASSERT_TRUE(rig.served->auth->new_password());
  auto fallen = still_in(*rig.served, by_password);
  ASSERT_TRUE(fallen);
  EXPECT_EQ(fallen->status, 401u);
  EXPECT_EQ(fallen->body, R"({"error":"unauthorized"})");
  EXPECT_FALSE(still_in(*rig.served, the_app));
  // The hub's view of a password-admitted asker falls with the password.
  auto asker = asking(rig.served->guard, guard::Standing{guard::Principal::password(), local,
                                                         rig.served->auth->generation()});
  EXPECT_TRUE(asker.standing());
  EXPECT_TRUE(asker.standing());
  ASSERT_TRUE(rig.served->auth->new_password());
  EXPECT_FALSE(asker.standing());
}

TEST(ServiceRouter, AHandlerThatFailsAnswers500) {
  ServedRig rig;
  std::shared_ptr<const Served> served = rig.served;
  std::vector<Route> table;
  table.push_back({"GET", "/boom", [](std::shared_ptr<const Served>, Request, std::string) -> boost::asio::awaitable<Answer> {
                     throw std::runtime_error("secret detail");
                     co_return Answer{};
                   }});
  auto route = router(served, std::move(table));
  auto boom = rig.request("GET", "/boom");
  auto failed = testing::run(route(std::move(boom)));
  EXPECT_EQ(failed.status, 500u);
  EXPECT_TRUE(failed.body.empty());
  EXPECT_EQ(failed.headers.get("X-Content-Type-Options"), std::optional<std::string_view>("nosniff"));
}

TEST(ServiceRouter, ASegmentInsideThePatternIsTheParameter) {
  ServedRig rig;
  std::shared_ptr<const Served> served = rig.served;
  auto echo = [](std::shared_ptr<const Served>, Request, std::string param) -> boost::asio::awaitable<Answer> {
    Answer a;
    a.body = param;
    co_return a;
  };
  std::vector<Route> table;
  table.push_back({"POST", "/items/{}/run", echo});
  table.push_back({"GET", "/files/{}", echo});
  auto route = router(served, std::move(table));
  // The handler gets the segment decoded once: an escaped slash is part of
  // the one segment, '+' stays itself and an escaped '%' is not decoded again.
  const std::pair<std::string, std::string> found[] = {
      {"POST /items/my.item/run", "my.item"},
      {"GET /files/f", "f"},
      {"GET /files/%61%62c", "abc"},
      {"GET /files/a%2Fb", "a/b"},
      {"POST /items/a%2fb/run", "a/b"},
      {"GET /files/a+b%20c", "a+b c"},
      {"GET /files/%2541", "%41"},
      {"GET /files/r%C3%A9sum%C3%A9", "r\xC3\xA9sum\xC3\xA9"},
      {"GET /files/f?x=%zz", "f"},
      {"HEAD /files/%66", "f"}};
  for (const auto& [line, param] : found) {
    const auto space = line.find(' ');
    auto request = rig.request(line.substr(0, space), line.substr(space + 1));
    auto answer = testing::run(route(std::move(request)));
    EXPECT_EQ(answer.status, 200u) << line;
    EXPECT_EQ(answer.body, param) << line;
  }
  // A segment that cannot be read is answered 400 before any handler runs;
  // a wrong method is still 405 whatever the segment holds.
  for (const char* path : {"/files/%", "/files/%4", "/files/a%zz", "/files/%G1", "/files/%C3", "/files/%FF%FE",
                           "/items/%/run"}) {
    const bool items = std::string_view(path).starts_with("/items/");
    auto request = rig.request(items ? "POST" : "GET", path);
    auto answer = testing::run(route(std::move(request)));
    EXPECT_EQ(answer.status, 400u) << path;
    EXPECT_TRUE(answer.body.empty()) << path;
  }
  auto wrong = rig.request("DELETE", "/files/%zz");
  EXPECT_EQ(testing::run(route(std::move(wrong))).status, 405u);
  for (const char* path : {"/items/a/b/run", "/items//run", "/items/run", "/items/a/runs", "/files/"}) {
    auto request = rig.request("POST", path);
    // None of them reaches the handler; the web application's fallback answers.
    EXPECT_NE(testing::run(route(std::move(request))).status, 200u) << path;
  }
}

}  // namespace
}  // namespace orvel_server::http
