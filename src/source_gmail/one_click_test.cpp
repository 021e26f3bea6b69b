#include "source_gmail/one_click.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "orvel_core/task/runtime.hpp"
#include "source_gmail/one_click_lookup.hpp"

namespace source_gmail::http {
namespace {

using orvel_source::FailureKind;
using orvel_source::ProviderFailure;
using orvel_source::SourceError;

#ifdef ORVEL_DEV_BUILD
constexpr bool kDevBuild = true;
#else
constexpr bool kDevBuild = false;
#endif

// What a case expects: admitted (with the loopback mark) or this error.
struct Want {
  std::optional<bool> admitted;
  std::optional<SourceError> error;
};

Want admitted(bool loopback) { return {loopback, std::nullopt}; }
Want failed(SourceError e) { return {std::nullopt, std::move(e)}; }
Want refused() {
  return failed(SourceError::Provider{ProviderFailure{FailureKind::Permission, std::nullopt,
                                                      "unsubscribeTarget", "client", std::nullopt}});
}
// A loopback test target: admitted only where the program honours the flag.
Want test_loopback() { return kDevBuild ? admitted(true) : refused(); }

struct Case {
  std::string name;
  std::string url;
  bool allow_loopback;
  Want want;
};

void expect(const orvel_core::Result<GatePass, SourceError>& got, const Want& want) {
  if (want.admitted) {
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->loopback, *want.admitted);
    EXPECT_FALSE(got->addresses.empty());
  } else {
    ASSERT_FALSE(got.has_value()) << "admitted with mark " << got->loopback;
    EXPECT_EQ(got.error(), *want.error) << got.error();
  }
}

class OneClickGate : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = orvel_core::task::Runtime::build(orvel_core::task::RuntimeOptions{});
    ASSERT_TRUE(built.has_value());
    rt_ = std::move(*built);
  }
  void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + ": " + c.url);
      expect(rt_->block_on(one_click_gate(c.url, c.allow_loopback, false)), c.want);
    }
  }
  std::unique_ptr<orvel_core::task::Runtime> rt_;
};

// Public literals are looked up like names; the lookup of a literal needs no
// network.
TEST_F(OneClickGate, AdmitsPublicTargets) {
  run({
      {"public v4", "https://8.8.8.8/unsub?id=1", false, admitted(false)},
      {"public v6", "https://[2606:4700:4700::1111]/u", false, admitted(false)},
      {"explicit 443", "https://8.8.8.8:443/u", false, admitted(false)},
      {"white space around", " \t https://8.8.8.8/u \r\n", false, admitted(false)},
      {"fragment", "https://1.1.1.1/u#x", false, admitted(false)},
      {"upper-case scheme", "HTTPS://8.8.8.8/", false, admitted(false)},
      {"public with the flag set", "https://8.8.8.8/", true, admitted(false)},
      {"mapped public v4", "https://[::ffff:8.8.8.8]/u", false, admitted(false)},
  });
}

TEST_F(OneClickGate, RefusesBeforeAnyLookup) {
  run({
      {"plain http", "http://8.8.8.8/u", false, refused()},
      {"user name", "https://list@8.8.8.8/u", false, refused()},
      {"user and password", "https://a:b@8.8.8.8/u", false, refused()},
      {"other port", "https://8.8.8.8:8443/u", false, refused()},
      {"localhost", "https://localhost/u", false, refused()},
      {"localhost with a dot", "https://LOCALHOST./u", false, refused()},
      {"under localhost", "https://lists.localhost/u", false, refused()},
      {"no dot", "https://intranet/u", false, refused()},
      {"local", "https://printer.local/u", false, refused()},
      {"internal", "https://mail.corp.internal/u", false, refused()},
      {"lan", "https://nas.lan/u", false, refused()},
      {"home.arpa", "https://router.home.arpa/u", false, refused()},
      {"loopback v4", "https://127.0.0.1/u", false, refused()},
      {"private v4", "https://10.1.2.3/u", false, refused()},
      {"private 192.168", "https://192.168.1.10/u", false, refused()},
      {"shared v4", "https://100.64.0.1/u", false, refused()},
      {"link-local v4", "https://169.254.169.254/latest", false, refused()},
      {"browser-style number", "https://2130706433/u", false, refused()},
      {"loopback v6", "https://[::1]/u", false, refused()},
      {"link-local v6", "https://[fe80::1]/u", false, refused()},
      {"unique local v6", "https://[fd00::1]/u", false, refused()},
      {"mapped private", "https://[::ffff:10.0.0.1]/u", false, refused()},
      {"unspecified", "https://0.0.0.0/u", false, refused()},
  });
}

// Every IPv6 range that is not public, written as a literal.
TEST_F(OneClickGate, RefusesEveryNonPublicIpv6Range) {
  run({
      {"unspecified v6", "https://[::]/u", false, refused()},
      {"IPv4-compatible", "https://[::8.8.8.8]/u", false, refused()},
      {"mapped loopback", "https://[::ffff:127.0.0.1]/u", false, refused()},
      {"mapped link-local", "https://[::ffff:169.254.169.254]/u", false, refused()},
      {"translated private", "https://[::ffff:0:10.0.0.1]/u", false, refused()},
      {"translated public", "https://[::ffff:0:8.8.8.8]/u", false, refused()},
      {"NAT64 of private", "https://[64:ff9b::10.0.0.1]/u", false, refused()},
      {"NAT64 of loopback", "https://[64:ff9b::127.0.0.1]/u", false, refused()},
      {"NAT64 local use", "https://[64:ff9b:1::1]/u", false, refused()},
      {"discard", "https://[100::1]/u", false, refused()},
      {"Teredo", "https://[2001::1]/u", false, refused()},
      {"benchmarking v6", "https://[2001:2::1]/u", false, refused()},
      {"ORCHID", "https://[2001:10::1]/u", false, refused()},
      {"ORCHIDv2", "https://[2001:20::1]/u", false, refused()},
      {"documentation v6", "https://[2001:db8::1]/u", false, refused()},
      {"documentation 3fff", "https://[3fff::1]/u", false, refused()},
      {"6to4 of private", "https://[2002:a00:1::1]/u", false, refused()},
      {"segment routing", "https://[5f00::1]/u", false, refused()},
      {"unique local fc", "https://[fc00::1]/u", false, refused()},
      {"link-local, end of range", "https://[febf::1]/u", false, refused()},
      {"site-local", "https://[fec0::1]/u", false, refused()},
      {"multicast", "https://[ff02::1]/u", false, refused()},
      {"global multicast", "https://[ff0e::1]/u", false, refused()},
  });
}

// The pass carries the vetted addresses the request is to connect to; a
// literal resolves to itself.
TEST_F(OneClickGate, HandsBackTheVettedAddresses) {
  namespace ip = boost::asio::ip;
  struct Row {
    std::string url;
    bool allow_loopback;
    GatePass want;
  };
  std::vector<Row> rows = {
      {"https://8.8.8.8/u", false, {false, {ip::make_address("8.8.8.8")}}},
      {"https://[2606:4700:4700::1111]/u", false,
       {false, {ip::make_address("2606:4700:4700::1111")}}},
      {"https://[::ffff:8.8.8.8]/u", false, {false, {ip::make_address("::ffff:8.8.8.8")}}},
      {"https://[2002:808:808::1]/u", false, {false, {ip::make_address("2002:808:808::1")}}},
      {"https://8.8.8.8/100%", false, {false, {ip::make_address("8.8.8.8")}}},
      {"https://1.1.1.1/a/../%zz?q=5%", false, {false, {ip::make_address("1.1.1.1")}}},
  };
  if (kDevBuild) {
    rows.push_back({"https://127.0.0.1:8443/u", true, {true, {ip::make_address("127.0.0.1")}}});
    rows.push_back({"https://[::1]:4443/u", true, {true, {ip::make_address("::1")}}});
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    auto got = rt_->block_on(one_click_gate(r.url, r.allow_loopback, false));
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, r.want);
  }
}

TEST_F(OneClickGate, RefusesWhatIsNotAnAddress) {
  run({
      {"empty", "", false, refused()},
      {"only white space", "  \n", false, refused()},
      {"words", "not a url", false, refused()},
      {"relative", "/unsubscribe?id=1", false, refused()},
      {"mailto", "mailto:leave@lists.example.com", false, refused()},
      {"no host", "https:///u", false, refused()},
      {"bad port", "https://8.8.8.8:99999/u", false, refused()},
      {"bad v6", "https://[::1::2]/u", false, refused()},
      {"space inside", "https://exa mple.com/u", false, refused()},
  });
}

// Test servers run on loopback at ports of their own.
TEST_F(OneClickGate, LoopbackTestTargetsOnlyWithTheFlag) {
  run({
      {"v4 on any port", "https://127.0.0.1:8443/u", true, test_loopback()},
      {"whole 127 block", "https://127.9.9.9/u", true, test_loopback()},
      {"v6", "https://[::1]:4443/u", true, test_loopback()},
      {"mapped v4", "https://[::ffff:127.0.0.1]:4443/u", true, test_loopback()},
      {"localhost", "https://localhost:9000/one-click", true, test_loopback()},
      {"no flag", "https://127.0.0.1:8443/u", false, refused()},
      {"plain http", "http://127.0.0.1:8080/u", true, refused()},
      {"user name", "https://u@127.0.0.1:8443/u", true, refused()},
      {"private is not loopback", "https://10.0.0.1/u", true, refused()},
      {"link-local is not loopback", "https://[fe80::1]/u", true, refused()},
      {"under localhost", "https://x.localhost/u", true, refused()},
      {"a name that begins with a loopback address", "https://127.0.0.1.example.com:8443/u",
       true, refused()},
  });
}

// ".invalid" never resolves, and fails without waiting on the network.
TEST_F(OneClickGate, FailedLookupIsNotSent) {
  run({
      {"reserved name", "https://unsubscribe.invalid/u", false, failed(SourceError::NotSent{})},
      // The whole name is looked up, not the address it begins with.
      {"a name that begins with a public address", "https://8.8.8.8.unsub.invalid/u", false,
       failed(SourceError::NotSent{})},
      {"a name that begins with a loopback address", "https://127.0.0.1.unsub.invalid/u", false,
       failed(SourceError::NotSent{})},
  });
}

// What a public-looking name resolves to decides, through a stand-in for the
// system resolver: one non-public address refuses it, none at all lets it
// through with nothing to connect to.
TEST_F(OneClickGate, JudgesEveryAddressTheNameResolvesTo) {
  namespace ip = boost::asio::ip;
  struct Row {
    std::string name;
    std::vector<std::string> found;  // empty with `fails`: the lookup failed
    bool fails;
    orvel_core::Result<GatePass, SourceError> want;
  };
  auto addresses = [](const std::vector<std::string>& texts) {
    Addresses out;
    for (const auto& t : texts) out.push_back(ip::make_address(t));
    return out;
  };
  const std::vector<Row> rows = {
      {"public only", {"93.184.215.14", "2606:2800:21f:cb07:6820:80da:af6b:8b2c"}, false,
       GatePass{false, addresses({"93.184.215.14", "2606:2800:21f:cb07:6820:80da:af6b:8b2c"})}},
      {"repeats once", {"93.184.215.14", "93.184.215.14"}, false, GatePass{false, addresses({"93.184.215.14"})}},
      {"loopback beside public", {"93.184.215.14", "127.0.0.1"}, false, orvel_core::Err(refused().error.value())},
      {"private", {"10.0.0.7"}, false, orvel_core::Err(refused().error.value())},
      {"link-local v6 last", {"93.184.215.14", "fe80::1"}, false, orvel_core::Err(refused().error.value())},
      {"no address at all", {}, false, GatePass{false, {}}},
      {"unknown name", {}, true, orvel_core::Err(SourceError(SourceError::NotSent{}))},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> asked;
    PublicOnly::Lookup stand_in = [&](const std::string& host) -> orvel_core::Result<Addresses, ResolveFailure> {
      asked.push_back(host);
      if (r.fails) return orvel_core::Err(ResolveFailure{"no such name"});
      return addresses(r.found);
    };
    auto got = rt_->block_on(one_click_gate(" https://lists.example.com/u?id=1 ", false, stand_in));
    EXPECT_EQ(asked, std::vector<std::string>{"lists.example.com"});
    EXPECT_EQ(got, r.want);
  }

  // A target refused for what it says is never looked up.
  std::size_t lookups = 0;
  PublicOnly::Lookup counted = [&](const std::string&) -> orvel_core::Result<Addresses, ResolveFailure> {
    ++lookups;
    return Addresses{};
  };
  for (const char* url : {"http://lists.example.com/u", "https://lists.example.com:8443/u", "https://printer.local/u"}) {
    SCOPED_TRACE(url);
    expect(rt_->block_on(one_click_gate(url, false, counted)), refused());
  }
  EXPECT_EQ(lookups, 0u);
}

// Without a task runtime there is no blocking pool for the lookup.
TEST(OneClickGateWithoutRuntime, LookupThatCannotRunIsOffline) {
  struct Row {
    std::string name;
    std::string url;
    Want want;
  };
  std::vector<Row> rows = {
      {"public target needs a lookup", "https://8.8.8.8/u", failed(SourceError::Offline{})},
      {"refused before any lookup", "http://8.8.8.8/u", refused()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    boost::asio::io_context ctx;
    auto fut = boost::asio::co_spawn(ctx, one_click_gate(r.url, false, false), boost::asio::use_future);
    ctx.run();
    expect(fut.get(), r.want);
  }
}

}  // namespace
}  // namespace source_gmail::http
