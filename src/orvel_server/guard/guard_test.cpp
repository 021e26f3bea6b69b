// The guard's decisions on requests made by hand: for whom a request is
// addressed, who asks (secret, password, tokens, cookies, origins), and
// whether a standing still holds after the password, the hosts or the
// tunnel change.

#include "orvel_server/guard/guard.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "orvel_api/bytes.hpp"
#include "orvel_server/auth/auth.hpp"
#include "orvel_server/http/message.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::guard {
namespace {

constexpr std::uint16_t kPort = 49731;
constexpr const char* kSecret = "the-registration-secret-of-forty-three-chrs";

http::Headers headers(std::initializer_list<std::pair<const char*, std::string>> fields) {
  http::Headers h;
  for (const auto& [name, value] : fields) h.add(name, value);
  return h;
}

std::string basic(std::string_view user_and_password) {
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(user_and_password.data()),
                                      user_and_password.size());
  return "Basic " + orvel_api::bytes::encode(bytes);
}

struct Rig {
  orvel_testing::TempDir dir;
  std::shared_ptr<auth::Auth> store;
  std::optional<orvel_core::task::WatchSender<tunnel::Status>> tunnel;
  std::shared_ptr<Guard> guard;

  Rig() {
    auto opened = auth::Auth::open(dir.path());
    EXPECT_TRUE(opened);
    store = *opened;
    auto [tx, rx] = orvel_core::task::watch<tunnel::Status>(tunnel::Off{});
    tunnel.emplace(std::move(tx));
    auto made = Guard::make(store, kSecret, kPort, std::move(rx));
    EXPECT_TRUE(made);
    guard = *made;
  }
  Host local() const { return Host{Host::Kind::Local, "127.0.0.1:49731"}; }
  std::string password_header() const { return basic("orvel:" + store->password()); }
  // A device session of `kind`; its token.
  std::string session(auth::SessionKind kind) {
    auth::Basis b;
    b.generation = store->generation();
    b.password = true;
    auto s = store->issue_as("Test browser", kind, b, std::nullopt);
    EXPECT_TRUE(s);
    return s ? s->token : std::string();
  }
};

TEST(GuardHost, DecidesForWhomARequestIsAddressed) {
  Rig r;
  ASSERT_TRUE(r.store->set_allowed_hosts({"mail.example.org"}));
  struct Case {
    const char* name;
    Door door;
    http::Headers h;
    std::string target;
    std::optional<Host> want;
  };
  const Case cases[] = {
      {"loopback", Door::Loopback, headers({{"Host", "127.0.0.1:49731"}}), "", r.local()},
      {"no port", Door::Loopback, headers({{"Host", "127.0.0.1"}}), "", std::nullopt},
      {"other port", Door::Loopback, headers({{"Host", "127.0.0.1:49732"}}), "", std::nullopt},
      {"localhost is not local", Door::Loopback, headers({{"Host", "localhost:49731"}}), "", std::nullopt},
      {"two hosts", Door::Loopback, headers({{"Host", "127.0.0.1:49731"}, {"Host", "127.0.0.1:49731"}}), "",
       std::nullopt},
      {"no host", Door::Loopback, headers({}), "", std::nullopt},
      {"allowed, mixed case", Door::Loopback, headers({{"Host", "Mail.Example.ORG"}}), "",
       Host{Host::Kind::Allowed, "mail.example.org"}},
      {"not allowed", Door::Loopback, headers({{"Host", "other.example.org"}}), "", std::nullopt},
      {"forwarded to an allowed host", Door::Loopback,
       headers({{"Host", "127.0.0.1:49731"}, {"X-Forwarded-Host", "mail.example.org:8443"}}), "",
       Host{Host::Kind::Allowed, "mail.example.org:8443"}},
      {"forwarded twice", Door::Loopback,
       headers({{"Host", "127.0.0.1:49731"}, {"X-Forwarded-Host", "mail.example.org"},
                {"X-Forwarded-Host", "mail.example.org"}}),
       "", std::nullopt},
      {"forwarded elsewhere", Door::Loopback,
       headers({{"Host", "127.0.0.1:49731"}, {"X-Forwarded-Host", "evil.example.net"}}), "", std::nullopt},
      {"target agrees", Door::Loopback, headers({{"Host", "127.0.0.1:49731"}}), "127.0.0.1:49731", r.local()},
      {"target differs", Door::Loopback, headers({{"Host", "127.0.0.1:49731"}}), "127.0.0.1:80", std::nullopt},
      {"tunnel while off", Door::Tunnel, headers({{"Host", "me.relay.example.net"}}), "", std::nullopt},
      {"mesh without a mesh", Door::Mesh, headers({{"Host", "10.0.0.2:7000"}}), "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.guard->host(c.door, c.h, c.target), c.want);
  }

  r.tunnel->send(tunnel::On{"me.relay.example.net"});
  EXPECT_EQ(r.guard->host(Door::Tunnel, headers({{"Host", "ME.relay.example.net:443"}}), ""),
            (Host{Host::Kind::Tunnel, "me.relay.example.net:443"}));
  EXPECT_FALSE(r.guard->host(Door::Tunnel, headers({{"Host", "me.relay.example.net:8443"}}), ""));
  EXPECT_EQ(cookie_name(Host{Host::Kind::Tunnel, "me.relay.example.net"}, true), "__Host-orvel_session");
  EXPECT_EQ(cookie_name(r.local(), false), "orvel_session_49731");
}

TEST(GuardWho, TheSecretPasswordsTokensAndCookies) {
  Rig r;
  const auto token = r.session(auth::SessionKind::Token);
  const auto cookie = r.session(auth::SessionKind::LoopbackCookie);
  const Host local = r.local();
  const Host tunnel{Host::Kind::Tunnel, "me.relay.example.net"};
  const std::string origin = "http://127.0.0.1:49731";
  using P = Principal::Kind;
  struct Case {
    const char* name;
    std::string method;
    http::Headers h;
    Host host;
    bool strict;
    std::variant<P, Denial> want;
  };
  const std::string big(kCredentialLimit - 7, 'x');  // "Bearer " and this: exactly the limit
  const Case cases[] = {
      {"the secret", "POST", headers({{"Authorization", std::string("Bearer ") + kSecret}}), local, false, P::Local},
      {"the secret through a proxy", "GET",
       headers({{"Authorization", std::string("Bearer ") + kSecret}, {"Via", "1.1 proxy"}}), local, false,
       Denial::Refused},
      {"the secret on the tunnel", "GET", headers({{"Authorization", std::string("Bearer ") + kSecret}}), tunnel,
       false, Denial::Refused},
      {"the password", "POST", headers({{"Authorization", r.password_header()}}), local, false, P::Password},
      {"a wrong password", "GET", headers({{"Authorization", basic("orvel:nope")}}), local, false,
       Denial::WrongPassword},
      {"another user", "GET", headers({{"Authorization", basic("admin:" + r.store->password())}}), local, false,
       Denial::WrongPassword},
      {"basic on the mesh", "GET", headers({{"Authorization", basic("orvel:nope")}}),
       Host{Host::Kind::Mesh, "10.0.0.2:7000"}, false, Denial::Refused},
      {"a device token", "POST", headers({{"Authorization", "Bearer " + token}}), local, false, P::Device},
      {"a forged token", "GET", headers({{"Authorization", "Bearer " + token + "x"}}), local, false,
       Denial::Refused},
      {"two authorizations", "GET",
       headers({{"Authorization", "Bearer " + token}, {"Authorization", "Bearer " + token}}), local, false,
       Denial::Refused},
      {"a token and a cookie header need an origin", "POST",
       headers({{"Authorization", "Bearer " + token}, {"Cookie", "a=b"}}), local, false, Denial::CrossSite},
      {"at the limit", "GET", headers({{"Authorization", "Bearer " + big}}), local, false, Denial::Refused},
      {"over the limit with a good cookie", "GET",
       headers({{"Authorization", "Bearer " + big + "x"}, {"Cookie", "orvel_session_49731=" + cookie}}), local,
       false, Denial::Refused},
      {"a cookie on GET", "GET", headers({{"Cookie", "x=1; orvel_session_49731=" + cookie}}), local, false,
       P::Device},
      {"a cookie on POST without origin", "POST", headers({{"Cookie", "orvel_session_49731=" + cookie}}), local,
       false, Denial::CrossSite},
      {"a cookie on POST with origin", "POST",
       headers({{"Cookie", "orvel_session_49731=" + cookie}, {"Origin", "HTTP://127.0.0.1:49731"}}), local, false,
       P::Device},
      {"a cookie on a strict GET", "GET", headers({{"Cookie", "orvel_session_49731=" + cookie}}), local, true,
       Denial::CrossSite},
      {"a cookie twice", "GET",
       headers({{"Cookie", "orvel_session_49731=" + cookie}, {"Cookie", "orvel_session_49731=" + cookie}}), local,
       false, Denial::Refused},
      {"a cookie of another case", "GET", headers({{"Cookie", "Orvel_session_49731=" + cookie}}), local, false,
       Denial::Refused},
      {"a token as a cookie", "GET", headers({{"Cookie", "orvel_session_49731=" + token}}), local, false,
       Denial::Refused},
      {"nothing", "GET", headers({}), local, false, Denial::Refused},
      {"an origin for another host", "POST",
       headers({{"Cookie", "orvel_session_49731=" + cookie}, {"Origin", "http://evil.example.net"}}), local, false,
       Denial::CrossSite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = r.guard->who(c.method, c.h, c.host, c.strict);
    if (auto* want = std::get_if<P>(&c.want)) {
      ASSERT_TRUE(std::holds_alternative<Principal>(got));
      EXPECT_EQ(std::get<Principal>(got).kind, *want);
    } else {
      ASSERT_TRUE(std::holds_alternative<Denial>(got));
      EXPECT_EQ(std::get<Denial>(got), std::get<Denial>(c.want));
    }
  }
  EXPECT_EQ(origin, "http://" + local.text);
}

TEST(GuardSecure, OnlyOneExactForwardedProtoMakesAnAllowedHostSecure) {
  Rig r;
  const Host allowed{Host::Kind::Allowed, "mail.example.org"};
  EXPECT_TRUE(r.guard->secure(allowed, headers({{"X-Forwarded-Proto", "https"}})));
  EXPECT_FALSE(r.guard->secure(allowed, headers({{"X-Forwarded-Proto", "HTTPS"}})));
  EXPECT_FALSE(r.guard->secure(allowed, headers({{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Proto", "https"}})));
  EXPECT_FALSE(r.guard->secure(r.local(), headers({{"X-Forwarded-Proto", "https"}})));
  EXPECT_TRUE(r.guard->credential_transport(r.local(), headers({})));
  EXPECT_FALSE(r.guard->credential_transport(r.local(), headers({{"X-Forwarded-Proto", "http"}})));
  EXPECT_TRUE(wants_html(headers({{"Accept", "text/html,application/xhtml+xml"}})));
  EXPECT_FALSE(wants_html(headers({{"Accept", "application/json"}})));
}

TEST(GuardStands, APasswordChangeEndsPasswordAndDeviceStandingsButNotTheLocalOne) {
  Rig r;
  const auto token = r.session(auth::SessionKind::Token);
  auto device = std::get<Principal>(r.guard->who("GET", headers({{"Authorization", "Bearer " + token}}), r.local(), false));
  const auto g = r.store->generation();
  const Standing local{Principal::local(), r.local(), g};
  const Standing password{Principal::password(), r.local(), g};
  const Standing paired{device, r.local(), g};
  EXPECT_TRUE(r.guard->stands(local));
  EXPECT_TRUE(r.guard->stands(password));
  EXPECT_TRUE(r.guard->stands(paired));
  ASSERT_TRUE(r.store->new_password());
  EXPECT_TRUE(r.guard->stands(local));
  EXPECT_FALSE(r.guard->stands(password));
  EXPECT_FALSE(r.guard->stands(paired));
}

TEST(GuardStands, HostsAndTheTunnelDecideWhetherTheGuardStillAnswers) {
  Rig r;
  ASSERT_TRUE(r.store->set_allowed_hosts({"mail.example.org"}));
  const Standing allowed{Principal::password(), Host{Host::Kind::Allowed, "mail.example.org:443"},
                         r.store->generation()};
  EXPECT_TRUE(r.guard->stands(allowed));
  ASSERT_TRUE(r.store->set_allowed_hosts({}));
  EXPECT_FALSE(r.guard->stands(allowed));

  const Standing tunnelled{Principal::local(), Host{Host::Kind::Tunnel, "me.relay.example.net"}, 0};
  r.tunnel->send(tunnel::On{"me.relay.example.net"});
  EXPECT_TRUE(r.guard->stands(tunnelled));
  r.tunnel->send(tunnel::Connecting{});
  EXPECT_FALSE(r.guard->stands(tunnelled));  // remote access is off
  ASSERT_TRUE(r.store->set_remote(true));
  EXPECT_TRUE(r.guard->stands(tunnelled));
  r.tunnel->send(tunnel::On{"other.relay.example.net"});
  EXPECT_FALSE(r.guard->stands(tunnelled));
  r.tunnel->send(tunnel::Failed{"gone"});
  EXPECT_FALSE(r.guard->stands(tunnelled));
}

TEST(GuardPrincipal, AWrongPasswordIsCountedAndTheGenerationReadFirst) {
  Rig r;
  boost::asio::io_context io;
  const auto h = headers({{"Authorization", basic("orvel:nope")}});
  for (int i = 0; i < 3; ++i) {
    auto done = boost::asio::co_spawn(io, r.guard->principal("GET", h, r.local(), false), boost::asio::use_future);
    io.run();
    io.restart();
    auto got = done.get();
    ASSERT_TRUE(std::holds_alternative<Denial>(got));
    EXPECT_EQ(std::get<Denial>(got), Denial::WrongPassword);
  }
  // The fourth failure in a row would wait: the back-off counted all three.
  EXPECT_GT(r.store->note_failure(), std::chrono::milliseconds::zero());

  const auto ok = headers({{"Authorization", r.password_header()}});
  auto done = boost::asio::co_spawn(io, r.guard->principal("GET", ok, r.local(), false), boost::asio::use_future);
  io.run();
  auto got = done.get();
  ASSERT_TRUE(std::holds_alternative<Admitted>(got));
  EXPECT_EQ(std::get<Admitted>(got).generation, r.store->generation());
}

}  // namespace
}  // namespace orvel_server::guard
