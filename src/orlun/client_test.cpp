#include "orlun/client.hpp"

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "orlun/diag.hpp"
#include "orlun/provision.hpp"
#include "orlun/stand_in_testing.hpp"
#include "orlun/tunnel/acceptor.hpp"
#include "orlun/tunnel/visitor_testing.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_testing/servers.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orlun::client {
namespace client_test {

namespace fs = std::filesystem;
using identity::Identity;
using identity::PendingIdentity;
using testing::run;
using testing::TunnelStandIn;
using Clock = std::chrono::system_clock;

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += c;
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out + "\"";
}

// A scripted answer of `status` with the JSON `body`.
std::string answer(int status, const std::string& body) {
  return R"({"status":)" + std::to_string(status) + R"(,"retry_after":"0","body":)" + json_string(body) + "}";
}
std::string state_answer(const std::string& state) { return answer(200, R"({"id":"cert-x","state":)" + state + "}"); }
std::string ready_answer(const std::string& certificate, const std::string& chain, const std::string& expiry) {
  return state_answer(R"({"type":"ready","certificate":)" + json_string(certificate) + R"(,"chain":)" +
                      json_string(chain) + R"(,"expiry":)" + json_string(expiry) + "}");
}
const std::string kPass = R"({"pass":true})";
const std::string kIssuing = state_answer(R"({"type":"issuing"})");

std::string faults(const std::vector<std::string>& list) {
  std::string out = R"({"faults":[)";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
  return out + "]}";
}
std::vector<std::string> repeat(std::size_t n, const std::string& fault) { return std::vector<std::string>(n, fault); }

std::string rfc3339(Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

template <class T>
std::string text_of(const Result<T>& r) {
  return r ? std::string("a success") : r.error().text();
}

// "METHOD path" of each request the service saw from `from` on.
std::vector<std::string> calls(const TunnelStandIn& service, std::size_t from = 0) {
  std::vector<std::string> out;
  const auto seen = service.requests();
  for (std::size_t i = from; i < seen.size(); ++i) out.push_back(seen[i].method + " " + seen[i].path);
  return out;
}

const std::string kCreate = "POST /api/tunnel";
const std::string kBind = "POST /api/tunnel/tunnel-1/certificate";
const std::string kFetch = "GET /api/tunnel/tunnel-1/certificate";

class TunnelClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.ok());
    ASSERT_TRUE(service_.ok()) << service_.log();
    auto rt = orvel_core::task::Runtime::build(
        orvel_core::task::RuntimeOptions{2, 1, std::chrono::milliseconds(500), "orlun-client"});
    ASSERT_TRUE(rt);
    rt_ = std::move(rt).value();
  }
  fs::path profile_dir() const { return dir_.path() / "default"; }
  Result<Identity> ensure() const {
    std::string profile = "default";
    return run(client_.ensure(profile));
  }
  // Connects on the runtime, which the tunnel's tasks then run on.
  Result<tunnel::Tunnel> connect(std::string profile, protocol::routes::RouteMap routes = {}) {
    auto body = client_.connect(std::move(profile), std::move(routes));
    auto joined = rt_->spawn(std::move(body)).blocking_join();
    if (!joined) return orvel_core::Err(error::Error(error::Error::Other{"the connect task failed"}));
    return std::move(*joined);
  }

  // A complete identity for "default", provisioned from nothing.
  Identity provisioned() {
    auto made = ensure();
    EXPECT_TRUE(made) << text_of(made);
    return made ? std::move(*made) : Identity{};
  }

  orvel_testing::TestAuthority ca_;
  TunnelStandIn service_{&ca_};
  orvel_testing::TempDir dir_{"orlun-client"};
  Client client_ = Client::make(Options{service_.base(), dir_.path(), std::nullopt});
  std::unique_ptr<orvel_core::task::Runtime> rt_;
};

TEST_F(TunnelClient, ProvisionsFromNothing) {
  service_.script(faults({kPass, kPass, kIssuing, kIssuing}));
  auto made = ensure();
  ASSERT_TRUE(made) << text_of(made) << service_.log();
  EXPECT_EQ(calls(service_), (std::vector<std::string>{kCreate, kBind, kFetch, kFetch, kFetch}));

  EXPECT_EQ(made->id, "tunnel-1");
  EXPECT_EQ(made->hostname, "tunnel-1.tunnel.test");
  EXPECT_EQ(made->chain, testing::slurp(service_.issuer_pem()));
  EXPECT_FALSE(expired(made->certificate_expiry));
  // The certificate the service issued belongs to the key kept here, and the
  // request bound was the one made with it.
  EXPECT_TRUE(tunnel::acceptor(*made));
  const auto seen = service_.requests();
  EXPECT_NE(seen[1].body.find("BEGIN CERTIFICATE REQUEST"), std::string::npos);
  EXPECT_EQ(seen[1].headers.at("authorization"), "Bearer " + made->token);

  EXPECT_FALSE(fs::exists(profile_dir() / "pending.json"));
  EXPECT_TRUE(fs::exists(profile_dir() / "tunnel.json"));
  auto saved = client_.get("default");
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(**saved, *made);

  // A complete identity is never provisioned twice.
  const std::string profile = "default";
  auto again = run(client_.create(profile));
  EXPECT_EQ(text_of(again), "profile 'default' already has a tunnel");
}

TEST_F(TunnelClient, ResumesAnInterruptedRoadWithoutASecondTunnel) {
  // The first road stops after the request was bound.
  service_.script(faults({kPass, kPass, answer(401, R"({"_tag":"Unauthorized","message":"not now"})")}));
  auto first = ensure();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is<error::Error::Api>()) << first.error().text();
  auto pending = client_.storage().load_pending("default");
  ASSERT_TRUE(pending && *pending);
  EXPECT_FALSE(fs::exists(profile_dir() / "tunnel.json"));

  // The next road binds the same request again; an earlier binding still
  // being worked on counts as bound.
  const std::size_t before = service_.requests().size();
  service_.script(faults({answer(409, R"({"_tag":"CertificateInProgressError","message":"busy"})")}));
  auto second = ensure();
  ASSERT_TRUE(second) << text_of(second);
  EXPECT_EQ(calls(service_, before), (std::vector<std::string>{kBind, kFetch}));
  EXPECT_NE(service_.requests()[before].body.find(json_string((*pending)->csr).substr(1, 40)), std::string::npos);
  EXPECT_EQ(second->private_key, (*pending)->private_key);
  EXPECT_EQ(second->token, (*pending)->token);
  EXPECT_TRUE(tunnel::acceptor(*second));
  EXPECT_FALSE(fs::exists(profile_dir() / "pending.json"));
}

TEST_F(TunnelClient, ACertificateStillIssuingIsPolledUntilTheCallerGivesUp) {
  std::vector<std::string> script = repeat(2, kPass);
  for (const auto& f : repeat(100, kIssuing)) script.push_back(f);
  service_.script(faults(script));
  {
    // The caller's time limit: the road is dropped while it waits.
    std::optional<Result<Identity>> out;
    std::string profile = "default";
    boost::asio::io_context io;
    auto road = client_.ensure(profile);
    boost::asio::co_spawn(io, testing::into(out, std::move(road)), boost::asio::detached);
    io.run_for(std::chrono::milliseconds(3000));
    EXPECT_FALSE(out.has_value());
  }
  const auto polled = calls(service_);
  ASSERT_GE(polled.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(polled.begin(), polled.begin() + 2), (std::vector<std::string>{kCreate, kBind}));
  for (std::size_t i = 2; i < polled.size(); ++i) EXPECT_EQ(polled[i], kFetch);
  EXPECT_TRUE(fs::exists(profile_dir() / "pending.json"));
  EXPECT_FALSE(fs::exists(profile_dir() / "tunnel.json"));

  // The next road resumes from the pending identity.
  const std::size_t before = service_.requests().size();
  service_.script("{}");
  auto resumed = ensure();
  ASSERT_TRUE(resumed) << text_of(resumed);
  EXPECT_EQ(calls(service_, before), (std::vector<std::string>{kBind, kFetch}));
  EXPECT_EQ(resumed->id, "tunnel-1");
}

TEST_F(TunnelClient, OnlyTheExactInProgressTagCountsAsBound) {
  struct Case {
    std::string tag;
    bool accepted;
  };
  const Case cases[] = {{"CertificateInProgressError", true},
                        {"certificateinprogresserror", false},
                        {"CertificateInProgress", false},
                        {"BadRequest", false}};
  const api::Api& api = client_.api();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    auto created = run(api.create());
    ASSERT_TRUE(created);
    auto key = provision::generate(created->tunnel.hostname);
    ASSERT_TRUE(key);
    const std::string token(created->token.expose());
    ASSERT_TRUE(run(api.bind_certificate(created->tunnel.id, token, key->csr)));
    const PendingIdentity pending{created->tunnel.id, created->tunnel.hostname, token, key->private_key, key->csr};
    ASSERT_TRUE(client_.storage().save_pending("default", pending));

    service_.script(faults({answer(409, R"({"_tag":")" + c.tag + R"(","message":"m"})")}));
    auto done = ensure();
    if (c.accepted) {
      ASSERT_TRUE(done) << text_of(done);
      EXPECT_EQ(done->id, pending.id);
      fs::remove_all(profile_dir());
    } else {
      ASSERT_FALSE(done);
      const auto* e = std::get_if<error::Error::Api>(&done.error().v());
      ASSERT_NE(e, nullptr) << done.error().text();
      EXPECT_EQ(e->tag, c.tag);
      EXPECT_TRUE(fs::exists(profile_dir() / "pending.json"));
    }
  }
}

TEST_F(TunnelClient, RefusedProvisioning) {
  // The service refuses the tunnel: nothing is kept.
  service_.script(faults({answer(403, R"({"_tag":"Forbidden","message":"no more tunnels"})")}));
  auto refused = ensure();
  ASSERT_FALSE(refused);
  const auto* e = std::get_if<error::Error::Api>(&refused.error().v());
  ASSERT_NE(e, nullptr) << refused.error().text();
  EXPECT_EQ(e->tag, "Forbidden");
  EXPECT_FALSE(fs::exists(profile_dir() / "pending.json"));

  // The service fails the certificate: the pending identity stays for the
  // next road, which resumes with the same key.
  service_.script(faults({kPass, kPass, state_answer(R"({"type":"failed","reason":"the name is taken"})")}));
  auto failed = ensure();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<error::Error::Certificate>());
  EXPECT_EQ(failed.error().text(), "certificate issuance failed: the name is taken");
  auto pending = client_.storage().load_pending("default");
  ASSERT_TRUE(pending && *pending);
  // The refused creation made no tunnel at the service.
  EXPECT_EQ((*pending)->id, "tunnel-1");
}

TEST_F(TunnelClient, TransientFailuresAreTriedAgain) {
  service_.script(faults({answer(429, R"({"_tag":"TooMany"})"), kPass, kPass, answer(503, "busy"),
                          answer(503, "busy")}));
  auto made = ensure();
  ASSERT_TRUE(made) << text_of(made);
  EXPECT_EQ(calls(service_), (std::vector<std::string>{kCreate, kCreate, kBind, kFetch, kFetch, kFetch}));
  EXPECT_EQ(made->id, "tunnel-1");
}

TEST_F(TunnelClient, ChecksTheSavedIdentity) {
  const Identity saved = provisioned();
  ASSERT_FALSE(saved.id.empty());
  const std::string tomorrow = rfc3339(Clock::now() + std::chrono::hours(24));
  const std::string hour_ago = rfc3339(Clock::now() - std::chrono::hours(1));
  const std::string other_cert = testing::slurp(service_.issuer_pem());
  const std::string busy = faults(repeat(7, answer(503, "busy")));
  const std::string unauthorized = faults({answer(401, R"({"_tag":"Unauthorized"})")});

  enum class Then { Unchanged, Renewed, Fails };
  struct Case {
    const char* name;
    std::string expiry;  // the saved expiry
    std::string script;
    Then then;
    bool warns = false;
  };
  const Case cases[] = {
      {"same certificate", tomorrow, "{}", Then::Unchanged},
      {"new certificate", tomorrow, faults({ready_answer(other_cert, "new chain", "2031-01-01T00:00:00Z")}),
       Then::Renewed},
      {"challenge", tomorrow, faults({state_answer(R"({"type":"challenge","token":"t","key":"k"})")}),
       Then::Unchanged},
      {"issuing", tomorrow, faults({kIssuing}), Then::Unchanged},
      {"unavailable, still valid", tomorrow, busy, Then::Unchanged, true},
      {"unavailable, expired", hour_ago, busy, Then::Fails},
      {"unavailable, unreadable expiry", "soon", busy, Then::Fails},
      {"unauthorized", tomorrow, unauthorized, Then::Fails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Identity stored = saved;
    stored.certificate_expiry = c.expiry;
    ASSERT_TRUE(client_.storage().save("default", stored));
    const auto written = fs::last_write_time(profile_dir() / "tunnel.json");
    service_.script(c.script);
    diag::Collect seen;
    auto checked = ensure();
    const auto warned = seen.named("could not check the certificate; using the saved one");
    EXPECT_EQ(warned.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(warned[0].field("error"), "HttpError: busy (HTTP 503)");
    }
    auto now_saved = client_.get("default");
    ASSERT_TRUE(now_saved && *now_saved);
    switch (c.then) {
      case Then::Unchanged:
        ASSERT_TRUE(checked) << text_of(checked);
        EXPECT_EQ(*checked, stored);
        EXPECT_EQ(fs::last_write_time(profile_dir() / "tunnel.json"), written);
        break;
      case Then::Renewed: {
        ASSERT_TRUE(checked) << text_of(checked);
        Identity expect = stored;
        expect.certificate = other_cert;
        expect.chain = "new chain";
        expect.certificate_expiry = "2031-01-01T00:00:00Z";
        EXPECT_EQ(*checked, expect);
        EXPECT_EQ(**now_saved, expect);
        break;
      }
      case Then::Fails:
        ASSERT_FALSE(checked);
        EXPECT_TRUE(checked.error().is<error::Error::Api>()) << checked.error().text();
        EXPECT_EQ(**now_saved, stored);
        break;
    }
  }
}

TEST_F(TunnelClient, AFailedCertificateIsMadeAnewForTheSameTunnel) {
  const Identity saved = provisioned();
  ASSERT_FALSE(saved.id.empty());
  const std::size_t before = service_.requests().size();
  service_.script(faults({state_answer(R"({"type":"failed","reason":"revoked"})")}));
  auto again = ensure();
  ASSERT_TRUE(again) << text_of(again);
  EXPECT_EQ(calls(service_, before), (std::vector<std::string>{kFetch, kBind, kFetch}));
  EXPECT_EQ(again->id, saved.id);
  EXPECT_EQ(again->hostname, saved.hostname);
  EXPECT_EQ(again->token, saved.token);
  EXPECT_NE(again->private_key, saved.private_key);
  EXPECT_NE(again->certificate, saved.certificate);
  EXPECT_TRUE(tunnel::acceptor(*again));
  auto now_saved = client_.get("default");
  ASSERT_TRUE(now_saved && *now_saved);
  EXPECT_EQ(**now_saved, *again);
}

TEST_F(TunnelClient, ConnectsOnlyASavedIdentity) {
  // Nothing saved, then only a pending identity: there is no tunnel to run.
  auto nothing = connect("default");
  EXPECT_EQ(text_of(nothing), "profile 'default' has no tunnel");
  auto key = provision::generate("tunnel-9.tunnel.test");
  ASSERT_TRUE(key);
  ASSERT_TRUE(client_.storage().save_pending(
      "default", PendingIdentity{"tunnel-9", "tunnel-9.tunnel.test", "secret-token", key->private_key, key->csr}));
  auto pending_only = connect("default");
  EXPECT_EQ(text_of(pending_only), "profile 'default' has no tunnel");
  auto bad_name = connect("Bad Name");
  EXPECT_FALSE(bad_name);
  EXPECT_EQ(text_of(bad_name).find("secret-token"), std::string::npos);
  // A bad route is the start's refusal.
  fs::remove_all(profile_dir());
  provisioned();
  auto bad_route = connect("default", {{"Web", protocol::routes::Route{"127.0.0.1:80", std::nullopt}}});
  EXPECT_EQ(text_of(bad_route), "invalid route name 'Web'");
}

// A provisioned identity, connected: the tunnel attaches and carries a
// visitor, verifying the certificate the service issued, to the local target.
TEST_F(TunnelClient, ConnectsATunnelThatCarriesAVisitor) {
  ::signal(SIGPIPE, SIG_IGN);
  const Identity saved = provisioned();
  const std::string reply = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok";
  testing::Target target(reply);
  service_.script(R"({"bridge":{"ping_ms":0}})");
  auto connected = connect("default", {{"@", protocol::routes::Route{target.address(), std::nullopt}}});
  ASSERT_TRUE(connected) << text_of(connected);
  tunnel::StatusReceiver status = connected->status();
  bool attached = false;
  for (int i = 0; i < 400 && !attached; ++i) {
    attached = status.borrow().phase == tunnel::Phase::Attached;
    if (!attached) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(attached) << service_.log();
  EXPECT_EQ(status.borrow().hostname, saved.hostname);
  EXPECT_FALSE(connected->outcome().borrow().pending());

  service_.bridge_command(R"({"do":"open","conn":4,"sni":"tunnel-1.tunnel.test"})");
  const std::string request = "GET / HTTP/1.1\r\nHost: tunnel-1.tunnel.test\r\n\r\n";
  const testing::Visited visited = testing::visit(service_, service_.issuer_pem(), saved.hostname, 4, request);
  EXPECT_TRUE(visited.handshake);
  EXPECT_EQ(visited.response, reply);
  EXPECT_EQ(target.received(), request);

  auto waiting = connected->wait();
  { tunnel::Tunnel gone = std::move(*connected); }
  auto ended = rt_->spawn(std::move(waiting)).blocking_join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  EXPECT_EQ(status.borrow().phase, tunnel::Phase::Stopped);
}

TEST(TunnelClientOptions, DefaultsAndGivenSettings) {
  const Client given = Client::make(Options{"https://tunnel.example:8443/ignored", "/some/where", std::nullopt});
  EXPECT_EQ(given.api().base(), "https://tunnel.example:8443/ignored");
  EXPECT_EQ(given.storage().root(), fs::path("/some/where"));
  const Client plain = Client::make_default();
  EXPECT_EQ(plain.api().base(), kDefaultApiUrl);
  EXPECT_EQ(plain.storage().root(), storage::Storage::default_root().root());
}

TEST(TunnelClientExpiry, ReadsTheLenientForm) {
  // 2030-01-01T00:00:00Z.
  const auto at = Clock::from_time_t(1893456000);
  struct Case {
    const char* text;
    std::optional<Instant> reads;
  };
  const Instant y2030{1893456000, 0};
  const Case cases[] = {
      {"2030-01-01T00:00:00Z", y2030},
      {"2030-01-01 00:00:00Z", y2030},
      {"2030-01-01T00:00:00", y2030},
      {"2030-01-01T00:00:00+00:00", y2030},
      {"2030-01-01T00:00:00.5Z", Instant{1893456000, 500'000'000}},
      {"2030-01-01T00:00:00.1234567899Z", Instant{1893456000, 123'456'789}},
      {"2024-02-29T12:30:60Z", Instant{1709209859, 0}},
      {"1970-01-01T00:00:00Z", Instant{0, 0}},
      {"2030-01-01T01:00:00+01:00", std::nullopt},
      {"2030-13-01T00:00:00Z", std::nullopt},
      {"2030-02-30T00:00:00Z", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2030-01-01T24:00:00Z", std::nullopt},
      {"2030-01-01T00:00:00.Z", std::nullopt},
      {"2030-01-01T00:00:00Zjunk", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"2030-1-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_expiry(c.text), c.reads);
  }
  // At or before now is expired; an unreadable text is too.
  EXPECT_FALSE(expired("2030-01-01T00:00:00Z", at - std::chrono::seconds(1)));
  EXPECT_FALSE(expired("2030-01-01 00:00:00.000001", at));
  EXPECT_TRUE(expired("2030-01-01T00:00:00Z", at));
  EXPECT_TRUE(expired("2030-01-01T00:00:00Z", at + std::chrono::nanoseconds(1)));
  EXPECT_TRUE(expired("2030-01-01T00:00:00+01:00", at - std::chrono::hours(24)));
  EXPECT_TRUE(expired("", at - std::chrono::hours(24)));
  EXPECT_FALSE(expired("2030-01-01T00:00:00Z"));
}

}  // namespace client_test
}  // namespace orlun::client
