#include "orvel_server/http/sign_in.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_server/auth/auth.hpp"
#include "orvel_server/guard/guard.hpp"
#include "orvel_server/http/served_testing.hpp"
#include "orvel_server/pairing.hpp"

namespace sign_in_test {

namespace http = orvel_server::http;
namespace auth = orvel_server::auth;
namespace guard = orvel_server::guard;
namespace tunnel = orvel_server::tunnel;
using auth::SessionKind;
using http::testing::ServedRig;

const std::string kOrigin = "http://127.0.0.1:" + std::to_string(http::testing::kPort);
const std::string kCookie = "orvel_session_" + std::to_string(http::testing::kPort);
constexpr const char* kForm = "application/x-www-form-urlencoded";

template <class Handler>
http::Answer call(Handler handler, const ServedRig& rig, http::Request request) {
  std::shared_ptr<const http::Served> served = rig.served;
  return http::testing::run(handler(served, std::move(request)));
}

std::string form(const std::string& user, const std::string& password) {
  return "username=" + user + "&password=" + password;
}

// A sign-in form posted from the service's own page in a browser.
http::Request browser_post(const ServedRig& rig, std::string body) {
  return rig.request("POST", "/auth/login",
                     {{"Content-Type", kForm}, {"Accept", "text/html,*/*"}, {"Origin", kOrigin},
                      {"Sec-Fetch-Site", "same-origin"}},
                     std::move(body));
}

http::Request json_post(const ServedRig& rig, std::string body,
                        std::initializer_list<std::pair<const char*, std::string>> more = {}) {
  http::Request r = rig.request("POST", "/auth/login", more, std::move(body));
  r.headers.set("Content-Type", "application/json");
  return r;
}

// The same request as it comes to the tunnel's host.
http::Request at_tunnel(const ServedRig& rig, http::Request r) {
  auto host = rig.served->guard->host(guard::Door::Tunnel, r.headers, "");
  EXPECT_TRUE(host);
  if (host) r.arrival->host = *host;
  return r;
}

TEST(LoginForm, AnAdmittedCallerGoesHomeOthersSeeTheForm) {
  ServedRig rig;
  const auto browser = rig.session(SessionKind::LoopbackCookie);
  auto home = call(http::login_form, rig,
                   rig.request("GET", "/login", {{"Cookie", rig.cookie(browser)}, {"Accept", "text/html"}}));
  EXPECT_EQ(home.status, 303u);
  EXPECT_EQ(home.headers.get("location"), "/");
  EXPECT_EQ(home.body, "");

  for (const auto& request : {rig.request("GET", "/login", {{"Accept", "text/html"}}),
                              rig.request("GET", "/auth/login", {{"Cookie", kCookie + "=forged.1.x"}})}) {
    auto page = call(http::login_form, rig, request);
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.headers.get("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("action=\"/auth/login\""), std::string::npos);
    EXPECT_EQ(page.body.find("isn't right"), std::string::npos);
  }
}

TEST(LoginPost, ABrowserOnTheLoopbackAddressGetsAStrictCookie) {
  ServedRig rig;
  auto a = call(http::login_post, rig, browser_post(rig, form("orvel", rig.served->auth->password())));
  ASSERT_EQ(a.status, 303u);
  EXPECT_EQ(a.headers.get("location"), "/");
  const auto devices = rig.served->auth->devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].kind, SessionKind::LoopbackCookie);
  EXPECT_TRUE(devices[0].password);
  EXPECT_EQ(devices[0].by, std::nullopt);
  const auto cookie = a.headers.get("set-cookie");
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->substr(0, kCookie.size() + 1), kCookie + "=");
  const std::string token(cookie->substr(kCookie.size() + 1, cookie->find(';') - kCookie.size() - 1));
  EXPECT_EQ(cookie->substr(cookie->find(';')), "; Path=/; HttpOnly; SameSite=Strict; Max-Age=86400");
  // The cookie is a session of that record.
  auto verified = rig.served->auth->verify(token, SessionKind::LoopbackCookie);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->id, devices[0].id);
  // The form's browser is named after its User-Agent.
  EXPECT_EQ(devices[0].name, "Browser");
}

TEST(LoginPost, ABrowserAtTheTunnelsHostGetsASecureLaxCookie) {
  ServedRig rig;
  rig.tunnel->send(tunnel::On{"relay.example.net"});
  auto r = rig.request("POST", "/auth/login",
                       {{"Host", "relay.example.net"},
                        {"Content-Type", kForm},
                        {"Accept", "text/html"},
                        {"Origin", "https://relay.example.net"}},
                       form("orvel", rig.served->auth->password()));
  auto a = call(http::login_post, rig, at_tunnel(rig, std::move(r)));
  ASSERT_EQ(a.status, 303u);
  const auto cookie = a.headers.get("set-cookie");
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->substr(0, 21), "__Host-orvel_session=");
  EXPECT_EQ(cookie->substr(cookie->find(';')), "; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000; Secure");
  const auto devices = rig.served->auth->devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].kind, SessionKind::RemoteCookie);
}

TEST(LoginPost, AProgramGetsAToken) {
  struct Case {
    std::string device;
    std::optional<std::string> agent;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, "Browser"},
      {"", "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0", "Firefox on Linux"},
      {"", std::string("Firefox/1\x01"), "Browser"},  // not readable text: as if missing
      {"Work laptop", "Mozilla/5.0 Chrome/120.0", "Work laptop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedRig rig;
    std::string body = orvel_core::json::to_text(http::LoginBody{"orvel", rig.served->auth->password(), c.device});
    auto r = json_post(rig, body);
    if (c.agent) r.headers.set("User-Agent", *c.agent);
    auto a = call(http::login_post, rig, std::move(r));
    ASSERT_EQ(a.status, 200u);
    EXPECT_EQ(a.headers.get("content-type"), "application/json");
    EXPECT_FALSE(a.headers.has("set-cookie"));
    auto answer = orvel_core::json::from_text<http::TokenAnswer>(a.body);
    ASSERT_TRUE(answer) << a.body;
    EXPECT_EQ(answer->device.name, c.name);
    EXPECT_EQ(answer->device.kind, SessionKind::Token);
    EXPECT_TRUE(answer->device.password);
    EXPECT_EQ(answer->expires, answer->device.created_ms / 1000 + 2'592'000);
    EXPECT_EQ(answer->device.expires_s, answer->expires);
    EXPECT_EQ(rig.served->auth->devices(), std::vector<auth::Device>{answer->device});
    auto verified = rig.served->auth->verify(answer->token, SessionKind::Token);
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->id, answer->device.id);
    // The device is written as the record is, its absent members left out.
    EXPECT_EQ(a.body.find("\"by\""), std::string::npos);
  }
}

TEST(LoginPost, JsonBodies) {
  struct Case {
    std::string name, body;  // PW stands for the password
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"object", R"({"username":"orvel","password":"PW","other":1})", 200},
      {"array form", R"(["orvel","PW","Desk"])", 200},
      {"password a number", R"({"username":"orvel","password":12})", 400},
      {"member twice", R"({"username":"orvel","password":"PW","password":"PW"})", 400},
      {"not JSON", "username=orvel&password=PW", 400},
      {"missing password", R"({"username":"orvel"})", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedRig rig;
    std::string body = c.body;
    // Each mark is replaced once, looking on after the password put in, which
    // may itself hold the letters of the mark.
    const std::string password = rig.served->auth->password();
    for (auto at = body.find("PW"); at != std::string::npos; at = body.find("PW", at + password.size()))
      body.replace(at, 2, password);
    auto a = call(http::login_post, rig, json_post(rig, body));
    EXPECT_EQ(a.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(a.body, "");
    }
    EXPECT_EQ(rig.served->auth->devices().size(), c.status == 200 ? 1u : 0u);
  }
}

TEST(LoginPost, AFormFromAnotherSiteIsRefusedButJsonIsNot) {
  struct Case {
    std::string name;
    std::string header, value;
  };
  const std::vector<Case> cases = {
      {"cross-site fetch", "Sec-Fetch-Site", "cross-site"},
      {"same-site fetch", "Sec-Fetch-Site", "same-site"},
      {"foreign origin", "Origin", "http://evil.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedRig rig;
    const std::string pw = rig.served->auth->password();
    auto r = rig.request("POST", "/login", {{"Content-Type", kForm}, {"Accept", "text/html"}}, form("orvel", pw));
    r.headers.set(c.header, c.value);
    auto refused = call(http::login_post, rig, std::move(r));
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, R"({"error":"origin"})");
    EXPECT_TRUE(rig.served->auth->devices().empty());

    auto j = json_post(rig, R"({"username":"orvel","password":")" + pw + R"("})");
    j.headers.set(c.header, c.value);
    EXPECT_EQ(call(http::login_post, rig, std::move(j)).status, 200u);
  }
}

TEST(LoginPost, WrongCredentials) {
  struct Case {
    std::string name, user, password;
  };
  const std::vector<Case> cases = {
      {"capital letter", "Orvel", "PW"},
      {"leading blank", " orvel", "PW"},
      {"trailing newline", "orvel", "PW\n"},
      {"no user name", "", "PW"},
      {"another password", "orvel", "not-the-password"},
  };
  for (const auto& c : cases) {
    for (const bool html : {false, true}) {
      SCOPED_TRACE(c.name + (html ? " (page)" : " (json)"));
      ServedRig rig;
      const std::string pw = rig.served->auth->password();
      auto password = c.password;
      if (password.substr(0, 2) == "PW") password.replace(0, 2, pw);
      std::string body = orvel_core::json::to_text(http::LoginBody{c.user, password, ""});
      auto r = json_post(rig, body);
      if (html) r.headers.set("Accept", "text/html");
      auto a = call(http::login_post, rig, std::move(r));
      EXPECT_EQ(a.status, 401u);
      if (html) {
        EXPECT_EQ(a.headers.get("content-type"), "text/html; charset=utf-8");
        EXPECT_NE(a.body.find("That username or password isn't right."), std::string::npos);
      } else {
        EXPECT_EQ(a.body, R"({"error":"unauthorized"})");
      }
      EXPECT_TRUE(rig.served->auth->devices().empty());
    }
  }
}

TEST(LoginPost, AWrongPasswordCountsTowardsTheBackOff) {
  ServedRig rig;
  // The store's back-off starts at the fourth failure within a minute.
  for (int i = 0; i < 3; ++i) {
    auto a = call(http::login_post, rig,
                  rig.request("POST", "/login", {{"Content-Type", kForm}}, "password=" + rig.served->auth->password()));
    EXPECT_EQ(a.status, 401u);  // no user name in the form
  }
  EXPECT_GT(rig.served->auth->note_failure().count(), 0);
}

TEST(LoginPost, ASessionThatCannotBeWrittenIsNotIssued) {
  ServedRig rig;
  const std::string pw = rig.served->auth->password();
  rig.break_file();
  auto a = call(http::login_post, rig, json_post(rig, R"({"username":"orvel","password":")" + pw + R"("})"));
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.body, "");
  EXPECT_TRUE(rig.served->auth->devices().empty());
}

TEST(LoginPost, ASignInAcrossAPasswordChangeLeavesNoSessionOfTheOldPassword) {
  // Sign-ins with the old password run on several threads while the
  // password changes. One checked before the change and issued after it is
  // refused like a wrong password; none of them may leave a session behind,
  // since the change signs out everything issued before it.
  ServedRig rig;
  const std::string old_password = rig.served->auth->password();
  const std::string body = orvel_core::json::to_text(http::LoginBody{"orvel", old_password, "racer"});
  std::atomic<int> signed_in{0}, refused{0}, other{0};
  std::vector<std::thread> racers;
  for (int t = 0; t < 3; ++t) {
    racers.emplace_back([&] {
      // Each stops at its first refusal: every later one would be refused too.
      for (;;) {
        auto a = call(http::login_post, rig, json_post(rig, body));
        if (a.status == 200u) {
          ++signed_in;
        } else if (a.status == 401u && a.body == R"({"error":"unauthorized"})") {
          ++refused;
          return;
        } else {
          ++other;
          return;
        }
      }
    });
  }
  while (signed_in.load() < 3 && other.load() == 0) std::this_thread::yield();
  const auto changed = rig.served->auth->new_password();
  for (auto& r : racers) r.join();
  ASSERT_TRUE(changed);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(refused.load(), 3);
  EXPECT_TRUE(rig.served->auth->devices().empty());
  EXPECT_FALSE(rig.served->auth->check_password("orvel", old_password));
}

TEST(LoginPost, TheConnectionIsSignedInWithTheNewSession) {
  ServedRig rig;
  auto r = json_post(rig, R"({"username":"orvel","password":")" + rig.served->auth->password() + R"("})");
  auto place = r.place;
  auto a = call(http::login_post, rig, std::move(r));
  ASSERT_EQ(a.status, 200u);
  // Signed in, the connection leaves its door's pool and stays while the
  // session stands; ending the fallen after the session is gone ends it.
  EXPECT_EQ(rig.places->waiting(0), 0u);
  const auto id = rig.served->auth->devices().at(0).id;
  rig.places->end_fallen(0);
  EXPECT_FALSE(place->lost());
  EXPECT_TRUE(place->known());
  (void)rig.served->auth->revoke(id);
  rig.places->end_fallen(0);
  EXPECT_TRUE(place->lost());
  EXPECT_FALSE(place->known());
}

TEST(SignOut, EndsTheCallersSessionAndThosePairedThroughIt) {
  for (const bool browser : {true, false}) {
    SCOPED_TRACE(browser ? "browser" : "program");
    ServedRig rig;
    const auto first = rig.session(browser ? SessionKind::LoopbackCookie : SessionKind::Token);
    const auto second = rig.session(SessionKind::Token, first.device.id, false);
    const auto third = rig.session(SessionKind::RemoteCookie, second.device.id, false);
    const auto other = rig.session(SessionKind::Token);
    const auto now = std::chrono::steady_clock::now();
    const auto asked = rig.served->pairing->issue(now, auth::Basis{second.device.id, std::nullopt, 0, false}, false);
    const auto kept = rig.served->pairing->issue(now, auth::Basis{other.device.id, std::nullopt, 0, false}, false);

    auto r = browser ? rig.request("POST", "/auth/logout",
                                   {{"Cookie", rig.cookie(first)}, {"Origin", kOrigin}, {"Accept", "text/html"}})
                     : rig.request("POST", "/auth/logout", {{"Authorization", "Bearer " + first.token}});
    auto a = call(http::logout, rig, std::move(r));
    if (browser) {
      EXPECT_EQ(a.status, 303u);
      EXPECT_EQ(a.headers.get("location"), "/login");
    } else {
      EXPECT_EQ(a.status, 204u);
      EXPECT_EQ(a.body, "");
    }
    EXPECT_EQ(a.headers.get("set-cookie"), kCookie + "=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
    const auto left = rig.served->auth->devices();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, other.device.id);
    EXPECT_FALSE(rig.served->pairing->known(asked.code, now));
    EXPECT_TRUE(rig.served->pairing->known(kept.code, now));
  }
}

TEST(SignOut, OtherCallersEndNothingButStillClearTheCookie) {
  ServedRig rig;
  const auto browser = rig.session(SessionKind::LoopbackCookie);
  for (auto r : {rig.local("POST", "/auth/logout"),
                 rig.request("POST", "/auth/logout", {{"Authorization", rig.password_header()}})}) {
    auto a = call(http::logout, rig, std::move(r));
    EXPECT_EQ(a.status, 204u);
    EXPECT_EQ(a.headers.get("set-cookie"), kCookie + "=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  }
  EXPECT_EQ(rig.served->auth->devices().size(), 1u);

  auto nobody = call(http::logout, rig, rig.request("POST", "/auth/logout", {{"Accept", "text/html"}}));
  EXPECT_EQ(nobody.status, 401u);
  EXPECT_EQ(nobody.body, R"({"error":"unauthorized"})");
  EXPECT_FALSE(nobody.headers.has("set-cookie"));
  // A browser's cookie without its page's origin is refused as cross-site.
  auto cross = call(http::logout, rig, rig.request("POST", "/auth/logout", {{"Cookie", rig.cookie(browser)}}));
  EXPECT_EQ(cross.status, 403u);
  EXPECT_EQ(cross.body, R"({"error":"origin"})");
  EXPECT_EQ(rig.served->auth->devices().size(), 1u);
}

TEST(SignOut, AtTheTunnelsHostTheClearingCookieIsSecure) {
  ServedRig rig;
  rig.tunnel->send(tunnel::On{"relay.example.net"});
  auto r = rig.request("POST", "/auth/logout", {{"Host", "relay.example.net"}, {"Authorization", rig.password_header()}});
  auto a = call(http::logout, rig, at_tunnel(rig, std::move(r)));
  EXPECT_EQ(a.status, 204u);
  EXPECT_EQ(a.headers.get("set-cookie"), "__Host-orvel_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0; Secure");
}

TEST(SignOut, NotSavedStillEndsTheSessionAndClearsTheCookie) {
  ServedRig rig;
  const auto program = rig.session(SessionKind::Token);
  rig.break_file();
  auto a = call(http::logout, rig, rig.request("POST", "/auth/logout", {{"Authorization", "Bearer " + program.token}}));
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.body, R"({"error":"Done, but not saved: Tovra's folder can't be written to."})");
  EXPECT_TRUE(a.headers.has("set-cookie"));
  EXPECT_TRUE(rig.served->auth->devices().empty());
}

TEST(SameSite, OriginAndFetchSite) {
  ServedRig rig;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool same;
  };
  const std::vector<Case> cases = {
      {"nothing said", {}, true},
      {"our origin", {{"Origin", kOrigin}}, true},
      {"our origin in capitals", {{"Origin", "HTTP://127.0.0.1:" + std::to_string(http::testing::kPort)}}, true},
      {"another origin", {{"Origin", "http://127.0.0.1:1"}}, false},
      {"origin null", {{"Origin", "null"}}, false},
      {"none", {{"Sec-Fetch-Site", "none"}}, true},
      {"Same-Origin", {{"Sec-Fetch-Site", "Same-Origin"}}, true},
      {"same-site", {{"Sec-Fetch-Site", "same-site"}}, false},
      {"cross-site", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"our origin, cross-site", {{"Origin", kOrigin}, {"Sec-Fetch-Site", "cross-site"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rig.request("POST", "/login");
    for (const auto& [n, v] : c.headers) r.headers.add(n, v);
    EXPECT_EQ(http::same_site(*rig.served, r.headers, *r.arrival), c.same);
  }
}

TEST(SignInRecords, DebugTextsHideSecrets) {
  const http::LoginBody body{"orvel", "s3cret-password", "Desk"};
  const http::TokenAnswer answer{"abc.123.s3cret-signature", 123, {}};
  EXPECT_EQ(orvel_core::json::debug_text(body).find("s3cret"), std::string::npos);
  EXPECT_NE(orvel_core::json::debug_text(body).find("Desk"), std::string::npos);
  EXPECT_EQ(orvel_core::json::debug_text(answer).find("s3cret"), std::string::npos);
}

}  // namespace sign_in_test
