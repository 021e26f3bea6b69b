// Pairing a new browser or device with a code, and the first choice of the
// service password through a set-up code, over the handler rig.

#include "orvel_server/http/pair.hpp"
#include "orvel_server/http/sign_in.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvel_api/mesh_keys.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_mesh/identity.hpp"
#include "orvel_mesh/identity_testing.hpp"
#include "orvel_server/auth/auth.hpp"
#include "orvel_server/guard/guard.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_server/http/served_testing.hpp"
#include "orvel_server/pairing.hpp"

namespace orvel_server::http {
namespace {

using testing::kPort;
using testing::run;
using testing::ServedRig;
namespace identity = orvel_mesh::identity;

constexpr const char* kOrigin = "http://127.0.0.1:49731";
constexpr const char* kFirefox = "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0";

// What the front door's sign-in answer does, in the least form a test needs:
// the token as the body, or a cookie and the redirect home.
Answer signs_in(const Served&, const Headers&, const Arrival& arrival, const auth::Session& session) {
  if (session.device.kind == auth::SessionKind::Token) {
    Answer a;
    a.body = session.token;
    return a;
  }
  Answer a = redirect("/");
  a.headers.set("Set-Cookie", auth::set_cookie(guard::cookie_name(arrival.host, false), session, false));
  return a;
}

struct PairRig : ServedRig {
  Answer pair(Request r) const {
    auto s = served;
    return run(http::pair(s, std::move(r)));
  }
  Answer connect(Request r, std::string code) const {
    auto s = served;
    SignedIn answer = signs_in;
    return run(connect_post(s, std::move(r), std::move(code), answer));
  }
  Answer form(std::string code) const {
    auto s = served;
    return run(connect_form(s, request("GET", "/auth/connect/" + code), code));
  }
  Answer set_up(Request r, std::string code) const {
    auto s = served;
    return run(setup(s, std::move(r), std::move(code)));
  }
  // A live code the local application asked for.
  std::string code(bool setup_code = false) const {
    Answer a = pair(local("POST", setup_code ? "/api/pair?setup=1" : "/api/pair", {}, "{}"));
    auto answer = orvel_core::json::from_text<PairAnswer>(a.body);
    EXPECT_TRUE(answer);
    return answer ? answer->code : std::string();
  }
  bool live(const std::string& code) const { return served->pairing->known(code, std::chrono::steady_clock::now()); }
  std::optional<auth::Device> device(std::string_view token_or_id) const {
    for (auto& d : served->auth->devices())
      if (d.id == token_or_id || std::string_view(token_or_id).starts_with(d.id + ".")) return d;
    return std::nullopt;
  }
};

TEST(Pair, WhoMayAskForACodeAndForASetUpCode) {
  PairRig r;
  const auto remote = r.session(auth::SessionKind::RemoteCookie);
  const auto token = r.session(auth::SessionKind::Token);
  const auto loopback = r.session(auth::SessionKind::LoopbackCookie);
  const std::string cookie = "orvel_session_49731=";
  struct Case {
    const char* name;
    Request request;
    unsigned status;
    std::string body;                 // checked when not a code answer
    std::optional<std::string> by;    // the vouching device of the code's basis
    bool setup_code = false;
  };
  const std::string bearer = "Bearer " + token.token;
  const Case cases[] = {
      {"local", r.local("POST", "/api/pair", {}, "{}"), 200, "", std::nullopt},
      {"local, set-up", r.local("POST", "/api/pair?setup=1", {}, "{}"), 200, "", std::nullopt, true},
      {"local, set-up and more", r.local("POST", "/api/pair?setup=1&x=1", {}, "{}"), 200, "", std::nullopt},
      {"password", r.request("POST", "/api/pair", {{"Authorization", r.password_header()}}, "{}"), 200, "",
       std::nullopt},
      {"password, set-up", r.request("POST", "/api/pair?setup=1", {{"Authorization", r.password_header()}}, "{}"),
       403, "", std::nullopt},
      {"token device", r.request("POST", "/api/pair", {{"Authorization", bearer}}, "{}"), 200, "", token.device.id},
      {"token device, set-up", r.request("POST", "/api/pair?setup=1", {{"Authorization", bearer}}, "{}"), 403, "",
       std::nullopt},
      {"page of this computer",
       r.request("POST", "/api/pair", {{"Cookie", cookie + loopback.token}, {"Origin", kOrigin}}, "{}"), 403,
       R"({"error":"A page opened on this computer can't add a device: use Tovra's window."})", std::nullopt},
      {"page of this computer, set-up",
       r.request("POST", "/api/pair?setup=1", {{"Cookie", cookie + loopback.token}, {"Origin", kOrigin}}, "{}"),
       403, "", std::nullopt},
      {"nobody", r.request("POST", "/api/pair", {}, "{}"), 401, R"({"error":"unauthorized"})", std::nullopt},
      {"another site",
       r.request("POST", "/api/pair", {{"Cookie", cookie + loopback.token}, {"Origin", "https://evil.example"}},
                 "{}"),
       403, R"({"error":"origin"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = r.pair(c.request);
    EXPECT_EQ(a.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(a.body, c.body);
      continue;
    }
    EXPECT_EQ(a.headers.get("content-type"), "application/json");
    auto answer = orvel_core::json::from_text<PairAnswer>(a.body);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(pairing::well_formed(answer->code));
    EXPECT_EQ(a.body, R"({"code":")" + answer->code + R"(","path":"/auth/connect/)" + answer->code +
                          R"(","urls":["http://127.0.0.1:49731/auth/connect/)" + answer->code +
                          R"("],"expires_in":300})");
    auto basis = r.served->pairing->redeem(answer->code, std::chrono::steady_clock::now());
    ASSERT_TRUE(basis);
    EXPECT_EQ(basis->by, c.by);
    EXPECT_EQ(basis->generation, r.served->auth->generation());
    EXPECT_FALSE(basis->password);
    EXPECT_EQ(basis->setup, c.setup_code ? std::optional(pairing::setup_mark(answer->code)) : std::nullopt);
  }

  // A browser signed in through an allowed host vouches for the code it asks for.
  ASSERT_TRUE(r.served->auth->set_allowed_hosts({"mail.example.org"}));
  Answer a = r.pair(r.request("POST", "/api/pair",
                              {{"Host", "mail.example.org"},
                               {"Cookie", "orvel_session=" + remote.token},
                               {"Origin", "http://mail.example.org"}},
                              "{}"));
  EXPECT_EQ(a.status, 200u);
  auto answer = orvel_core::json::from_text<PairAnswer>(a.body);
  ASSERT_TRUE(answer);
  auto basis = r.served->pairing->redeem(answer->code, std::chrono::steady_clock::now());
  ASSERT_TRUE(basis);
  EXPECT_EQ(basis->by, remote.device.id);
}

TEST(Pair, LinksFollowTheAllowedHostsAndTheDebugTextHidesTheCode) {
  PairRig r;
  ASSERT_TRUE(r.served->auth->set_allowed_hosts({"mail.example.org", "home.example.net"}));
  Answer a = r.pair(r.local("POST", "/api/pair", {}, "{}"));
  auto answer = orvel_core::json::from_text<PairAnswer>(a.body);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->urls, (std::vector<std::string>{"https://mail.example.org/auth/connect/" + answer->code,
                                                    "https://home.example.net/auth/connect/" + answer->code}));
  const std::string debug = orvel_core::json::debug_text(*answer);
  EXPECT_EQ(debug.find(answer->code), std::string::npos) << debug;
}

TEST(ConnectForm, APageToConnectWhileTheCodeLives) {
  PairRig r;
  const std::string code = r.code();
  Answer live = r.form(code);
  EXPECT_EQ(live.status, 200u);
  EXPECT_NE(live.body.find("action=\"/auth/connect/" + code + "\""), std::string::npos);
  EXPECT_TRUE(r.live(code));  // opening the link uses nothing up
  Answer unknown = r.form("AAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(unknown.status, 200u);
  EXPECT_NE(unknown.body.find("used or has expired"), std::string::npos);
}

TEST(ConnectPost, ABrowserOrAProgramGetsItsSession) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> headers;
    std::string body;
    auth::SessionKind kind;
    const char* device_name;
    unsigned status;
  };
  const Case cases[] = {
      {"a program naming itself", {{"Content-Type", "application/json"}, {"User-Agent", kFirefox}},
       R"({"device":"Build robot","unknown":1})", auth::SessionKind::Token, "Build robot", 200},
      {"a program without a name", {{"Content-Type", "application/json"}, {"User-Agent", kFirefox}},
       R"({"device":""})", auth::SessionKind::Token, "Firefox on Linux", 200},
      {"a program with an empty body", {{"Content-Type", "application/json"}}, "", auth::SessionKind::Token,
       "Browser", 200},
      {"the connect page's form",
       {{"Accept", "text/html"}, {"Origin", kOrigin}, {"Sec-Fetch-Site", "same-origin"}, {"User-Agent", kFirefox},
        {"Content-Type", "application/x-www-form-urlencoded"}},
       "", auth::SessionKind::LoopbackCookie, "Firefox on Linux", 303},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairRig r;
    const std::string code = r.code();
    Request q = r.request("POST", "/auth/connect/" + code, {}, c.body);
    for (const auto& [n, v] : c.headers) q.headers.set(n, v);
    Answer a = r.connect(std::move(q), code);
    EXPECT_EQ(a.status, c.status);
    const auto devices = r.served->auth->devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].kind, c.kind);
    EXPECT_EQ(devices[0].name, c.device_name);
    EXPECT_FALSE(r.live(code));
    if (c.kind == auth::SessionKind::Token) {
      EXPECT_TRUE(a.body.starts_with(devices[0].id + "."));
    } else {
      EXPECT_EQ(a.headers.get("Location"), "/");
    }
    // The code is used up.
    Request again = r.request("POST", "/auth/connect/" + code, {{"Content-Type", "application/json"}}, "{}");
    Answer second = r.connect(std::move(again), code);
    EXPECT_EQ(second.status, 410u);
    EXPECT_NE(second.body.find("used or has expired"), std::string::npos);
  }
}

TEST(ConnectPost, ABrowserOfAnAllowedHostGetsARemoteCookie) {
  PairRig r;
  ASSERT_TRUE(r.served->auth->set_allowed_hosts({"mail.example.org"}));
  const std::string code = r.code();
  Request q = r.request("POST", "/auth/connect/" + code,
                        {{"Host", "mail.example.org"}, {"Accept", "text/html"}, {"Sec-Fetch-Site", "same-origin"}});
  ASSERT_EQ(q.arrival->host.kind, guard::Host::Kind::Allowed);
  Answer a = r.connect(std::move(q), code);
  EXPECT_EQ(a.status, 303u);
  const auto devices = r.served->auth->devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].kind, auth::SessionKind::RemoteCookie);
}

TEST(ConnectPost, RefusalsLeaveTheCodeLive) {
  PairRig r;
  const std::string code = r.code();
  const std::string json = "application/json";
  identity::testing::Signer signer;
  const std::string key = signer.public_key().text();
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> headers;
    std::string body;
    unsigned status;
    std::string answer;
  };
  const Case cases[] = {
      {"a form from another site", {{"Sec-Fetch-Site", "cross-site"}}, "", 403, R"({"error":"origin"})"},
      {"a form from another origin", {{"Origin", "https://evil.example"}}, "", 403, R"({"error":"origin"})"},
      {"JSON of a wrong type", {{"Content-Type", json}}, R"({"device":1})", 400, ""},
      {"a repeated field", {{"Content-Type", json}}, R"({"device":"a","device":"b"})", 400, ""},
      {"trailing text", {{"Content-Type", json}}, R"({"device":"a"} x)", 400, ""},
      {"a name that is not UTF-8", {{"Content-Type", json}}, "{\"device\":\"Ph\xff\xfeone\"}", 400, ""},
      {"a signature of a wrong type", {{"Content-Type", json}}, R"({"signature":5})", 400, ""},
      {"a key too long", {{"Content-Type", json}}, R"({"key":")" + std::string(129, 'A') + R"("})", 400, ""},
      {"no key", {{"Content-Type", json}}, R"({"key":"not-a-key"})", 400, ""},
      {"a key from a page", {{"Content-Type", json}, {"Accept", "text/html"}}, R"({"key":")" + key + R"("})", 400,
       ""},
      {"a key without a proof", {{"Content-Type", json}}, R"({"key":")" + key + R"("})", 401,
       R"({"error":"signature"})"},
      {"a key with a wrong proof", {{"Content-Type", json}},
       R"({"key":")" + key + R"(","signature":")" + identity::base64url(signer.sign("something else")) + R"("})",
       401, R"({"error":"signature"})"},
      {"a body too large", {{"Content-Type", json}}, std::string(kConnectBodyLimit + 1, ' '), 413, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request q = r.request("POST", "/auth/connect/" + code, {}, c.body);
    for (const auto& [n, v] : c.headers) q.headers.set(n, v);
    Answer a = r.connect(std::move(q), code);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    EXPECT_TRUE(r.live(code));
    EXPECT_TRUE(r.served->auth->devices().empty());
  }
  // The two failed proofs were counted as wrong attempts: the fourth brings the first delay.
  EXPECT_EQ(r.served->auth->note_failure(), std::chrono::milliseconds(0));
  EXPECT_EQ(r.served->auth->note_failure(), std::chrono::milliseconds(250));
  // The same code still pairs.
  Request q = r.request("POST", "/auth/connect/" + code, {{"Content-Type", json}}, "{}");
  EXPECT_EQ(r.connect(std::move(q), code).status, 200u);
}

TEST(ConnectPost, ASessionThatNoLongerStandsIsRefusedAndTheCodeUsed) {
  PairRig r;
  const std::string code = r.code();
  ASSERT_TRUE(r.served->auth->new_password());  // the code's generation is gone
  Request q = r.request("POST", "/auth/connect/" + code, {{"Content-Type", "application/json"}}, "{}");
  Answer a = r.connect(std::move(q), code);
  EXPECT_EQ(a.status, 410u);
  EXPECT_FALSE(r.live(code));
  EXPECT_TRUE(r.served->auth->devices().empty());
}

TEST(ConnectPost, ASetUpCodeSendsTheBrowserToTheSetUpPage) {
  PairRig r;
  const std::string code = r.code(true);
  Request q = r.request("POST", "/auth/connect/" + code, {{"Accept", "text/html"}, {"Origin", kOrigin}});
  Answer a = r.connect(std::move(q), code);
  EXPECT_EQ(a.status, 303u);
  EXPECT_EQ(a.headers.get("Location"), "/auth/setup/" + code);
  const auto devices = r.served->auth->devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].setup, pairing::setup_mark(code));
}

TEST(ConnectProof, HoldsOnlyForTheCodeServerAndHostSigned) {
  identity::testing::Signer signer, other;
  const auto key = signer.public_key();
  const std::string code = "AAAAAAAAAAAAAAAAAAAAAA";
  const std::string good = identity::base64url(signer.sign(identity::pairing_proof("server-1", code, "h:1")));
  const std::string stranger = identity::base64url(other.sign(identity::pairing_proof("server-1", code, "h:1")));
  struct Case {
    const char* name;
    std::optional<std::string_view> server;
    std::string_view code;
    std::optional<std::string_view> host;
    std::optional<std::string_view> signature;
    bool holds;
  };
  const std::string padded = good + "=";
  const std::string too_long(kLongestSignature + 1, 'A');
  const Case cases[] = {
      {"signed", "server-1", code, "h:1", good, true},
      {"another server", "server-2", code, "h:1", good, false},
      {"another code", "server-1", "BAAAAAAAAAAAAAAAAAAAAA", "h:1", good, false},
      {"another host", "server-1", code, "h:2", good, false},
      {"another key", "server-1", code, "h:1", stranger, false},
      {"no server id", std::nullopt, code, "h:1", good, false},
      {"no host", "server-1", code, std::nullopt, good, false},
      {"no signature", "server-1", code, "h:1", std::nullopt, false},
      {"padded", "server-1", code, "h:1", padded, false},
      {"too long", "server-1", code, "h:1", too_long, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proven(key, c.server, c.code, c.host, c.signature), c.holds);
  }
}

TEST(ConnectRequest, ReadsAsTheDeviceSendsIt) {
  using orvel_api::mesh::ConnectRequest;
  auto read = orvel_core::json::from_text<ConnectRequest>(R"({"key":"k","extra":[1],"signature":"s"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (ConnectRequest{"", "k", "s"}));
  for (const char* bad : {R"({"device":null})", R"({"key":"a","key":"b"})", R"({} {})", R"([])"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(orvel_core::json::from_text<ConnectRequest>(bad));
  }
}

TEST(SameSite, TheOriginAndTheFetchSiteOfAConnectForm) {
  PairRig r;
  struct Case {
    std::vector<std::pair<const char*, std::string>> headers;
    bool same;
  };
  const Case cases[] = {
      {{}, true},
      {{{"Origin", kOrigin}}, true},
      {{{"Origin", "http://127.0.0.1:1"}}, false},
      {{{"Sec-Fetch-Site", "None"}}, true},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Origin", kOrigin}}, true},
      {{{"Sec-Fetch-Site", "same-site"}}, false},
      {{{"Sec-Fetch-Site", "cross-site"}}, false},
      {{{"Sec-Fetch-Site", "SAME-ORIGIN"}}, true},
      {{{"Sec-Fetch-Site", ""}}, false},
      {{{"Sec-Fetch-Site", "caf\xc3\xa9"}}, true},  // unreadable: as if absent
      {{{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://other.example"}}, false},
  };
  for (const auto& c : cases) {
    Request q = r.request("POST", "/auth/connect/x");
    std::string trace;
    for (const auto& [n, v] : c.headers) {
      q.headers.set(n, v);
      trace += std::string(n) + ": " + v + "; ";
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(same_site(*r.served, q.headers, *q.arrival), c.same);
  }
}

// A browser signed in through a set-up code, ready for the set-up page.
struct SetUpBrowser : PairRig {
  std::string code = PairRig::code(true);
  std::string cookie;
  SetUpBrowser() {
    Request q = request("POST", "/auth/connect/" + code, {{"Accept", "text/html"}, {"Origin", kOrigin}});
    Answer a = connect(std::move(q), code);
    auto set = a.headers.get("Set-Cookie");
    EXPECT_TRUE(set);
    if (set) cookie = std::string(set->substr(0, set->find(';')));
  }
  Request page(std::string method, std::string body = {}, bool same = true) const {
    Request q = request(std::move(method), "/auth/setup/" + code, {{"Cookie", cookie}}, std::move(body));
    q.headers.set("Origin", kOrigin);
    if (!same) q.headers.set("Sec-Fetch-Site", "cross-site");
    return q;
  }
};

TEST(Setup, ThePageIsForTheBrowserThatRedeemedTheCode) {
  SetUpBrowser s;
  const std::string before = s.served->auth->password();
  Answer page = s.set_up(s.page("GET"), s.code);
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("type=\"password\""), std::string::npos);
  EXPECT_EQ(page.body.find("Use 16\u2013256 bytes"), std::string::npos);

  const std::string other = s.PairRig::code(true);
  EXPECT_EQ(s.set_up(s.page("GET"), other).status, 403u);  // another code's mark
  EXPECT_EQ(s.set_up(s.page("GET"), "short").status, 404u);
  auto local = s.local("GET", "/auth/setup/" + s.code);
  EXPECT_EQ(s.set_up(local, s.code).status, 403u);
  auto password = s.request("GET", "/auth/setup/" + s.code, {{"Authorization", s.password_header()}});
  EXPECT_EQ(s.set_up(password, s.code).status, 403u);
  auto nobody = s.request("GET", "/auth/setup/" + s.code, {{"Accept", "text/html"}});
  EXPECT_EQ(s.set_up(nobody, s.code).status, 303u);
  Answer cross = s.set_up(s.page("POST", "password=" + std::string(20, 'a'), false), s.code);
  EXPECT_EQ(cross.status, 403u);
  EXPECT_TRUE(cross.body.empty());
  EXPECT_EQ(s.served->auth->password(), before);
}

TEST(Setup, ThePasswordsItTakes) {
  struct Case {
    const char* name;
    std::string password;
    bool taken;
  };
  const Case cases[] = {
      {"15 bytes", std::string(15, 'a'), false},
      {"16 bytes", std::string(16, 'a'), true},
      {"256 bytes", std::string(256, 'a'), true},
      {"257 bytes", std::string(257, 'a'), false},
      {"a tab", "aaaaaaaa\taaaaaaaa", false},
      {"a delete", "aaaaaaaa\x7f" "aaaaaaaa", false},
      {"U+0085", "aaaaaaaa\xc2\x85" "aaaaaaaa", false},
      {"U+00A0", "aaaaaaaa\xc2\xa0" "aaaaaaaa", true},
      {"letters beyond ASCII", "p\xc3\xa4ssw\xc3\xb6rd-of-sixteen", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(acceptable_password(c.password), c.taken);
  }
}

TEST(Setup, ThePasswordIsSetAndEveryCodeCleared) {
  for (const char* refused : {"password=aaaaaaaaaaaaaaa", "password=aaaaaaaa%09aaaaaaaa", "username=orvel"}) {
    SCOPED_TRACE(refused);
    SetUpBrowser s;
    Answer a = s.set_up(s.page("POST", refused), s.code);
    EXPECT_EQ(a.status, 200u);
    EXPECT_NE(a.body.find("Use 16\u2013256 bytes with no control characters."), std::string::npos);
  }
  SetUpBrowser s;
  const std::string waiting = s.PairRig::code();
  const std::string before = s.served->auth->password();
  Answer a = s.set_up(s.page("POST", "username=orvel&password=sixteen-letters!"), s.code);
  EXPECT_EQ(a.status, 303u);
  EXPECT_EQ(a.headers.get("Location"), "/login");
  EXPECT_EQ(s.served->auth->password(), "sixteen-letters!");
  EXPECT_NE(before, "sixteen-letters!");
  EXPECT_FALSE(s.live(waiting));
  EXPECT_EQ(s.served->pairing->held(), 0u);
  // Every device signs in anew with the new password.
  EXPECT_TRUE(s.served->auth->devices().empty());
  EXPECT_EQ(s.set_up(s.page("GET"), s.code).status, 401u);
}

}  // namespace
}  // namespace orvel_server::http
