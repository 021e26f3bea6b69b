#include "orvel_server/pairing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pairing_test {

namespace pairing = orvel_server::pairing;
using orvel_server::auth::Basis;
using namespace std::chrono_literals;

const pairing::Instant t0 = pairing::Instant(std::chrono::hours(1000));

Basis from(std::optional<std::string> by) { return Basis{std::move(by), std::nullopt, 3, by.has_value()}; }

TEST(Pairing, IssuedCodes) {
  pairing::Pairing p;
  const auto issued = p.issue(t0, from("dev1"), false);
  EXPECT_EQ(issued.expires_in, 300u);
  EXPECT_TRUE(pairing::well_formed(issued.code)) << issued.code;
  EXPECT_NE(p.issue(t0, from(std::nullopt), false).code, issued.code);
  // Known any number of times without being used up.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(p.known(issued.code, t0 + 10s));
  auto basis = p.redeem(issued.code, t0 + 10s);
  ASSERT_TRUE(basis);
  EXPECT_EQ(*basis, from("dev1"));
  EXPECT_FALSE(p.redeem(issued.code, t0 + 10s));  // once only
  EXPECT_FALSE(p.known(issued.code, t0 + 10s));
}

TEST(Pairing, Expiry) {
  struct Case {
    std::chrono::milliseconds after;
    bool redeemed;
  };
  const std::vector<Case> cases = {{0ms, true}, {299s, true}, {299999ms, true}, {300s, false}, {301s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    pairing::Pairing p;
    const auto code = p.issue(t0, from(std::nullopt), false).code;
    EXPECT_EQ(p.known(code, t0 + c.after), c.redeemed);
    EXPECT_EQ(p.redeem(code, t0 + c.after).has_value(), c.redeemed);
    EXPECT_EQ(p.held(), 0u);  // gone afterwards either way
  }
  // A clock that reads earlier than the issue counts as no time at all.
  pairing::Pairing p;
  const auto code = p.issue(t0, from(std::nullopt), false).code;
  EXPECT_TRUE(p.redeem(code, t0 - 1h));
}

TEST(Pairing, AtMostAHundredLive) {
  pairing::Pairing p;
  std::vector<std::string> codes;
  for (int i = 0; i < 100; ++i) codes.push_back(p.issue(t0, from(std::nullopt), false).code);
  EXPECT_EQ(p.held(), 100u);
  const auto newest = p.issue(t0 + 1s, from(std::nullopt), false).code;
  EXPECT_EQ(p.held(), 100u);
  EXPECT_FALSE(p.known(codes[0], t0 + 1s));
  EXPECT_TRUE(p.known(codes[1], t0 + 1s));
  EXPECT_TRUE(p.known(newest, t0 + 1s));

  // Expired codes are swept first, so they never push out live ones.
  pairing::Pairing q;
  for (int i = 0; i < 99; ++i) q.issue(t0, from(std::nullopt), false);
  const auto live = q.issue(t0 + 200s, from(std::nullopt), false).code;
  q.issue(t0 + 300s, from(std::nullopt), false);
  EXPECT_EQ(q.held(), 2u);
  EXPECT_TRUE(q.known(live, t0 + 300s));
}

TEST(Pairing, ForgetAndClear) {
  pairing::Pairing p;
  const auto a = p.issue(t0, from("dev1"), false).code;
  const auto b = p.issue(t0, from("dev1"), false).code;
  const auto c = p.issue(t0, from("dev2"), false).code;
  const auto local = p.issue(t0, from(std::nullopt), false).code;
  p.forget({});
  EXPECT_EQ(p.held(), 4u);
  p.forget({"dev1", "dev9"});
  EXPECT_FALSE(p.known(a, t0));
  EXPECT_FALSE(p.known(b, t0));
  EXPECT_TRUE(p.known(c, t0));
  EXPECT_TRUE(p.known(local, t0));
  p.clear();
  EXPECT_EQ(p.held(), 0u);
}

TEST(Pairing, SetupCodesCarryTheirOwnMark) {
  pairing::Pairing p;
  Basis b = from(std::nullopt);
  b.setup = "an earlier mark";
  const auto code = p.issue(t0, b, true).code;
  auto got = p.redeem(code, t0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->setup, pairing::setup_mark(code));
  EXPECT_EQ(got->setup->size(), 64u);
  // Without the flag the basis stays as given.
  const auto plain = p.issue(t0, b, false).code;
  EXPECT_EQ(p.redeem(plain, t0)->setup, "an earlier mark");
  // The mark of a known text, checked with sha256sum.
  EXPECT_EQ(pairing::setup_mark("AAAAAAAAAAAAAAAAAAAAAA"),
            "8a5bdb4cc15164126c6ef2668de9dd240d299ce6397a42c95a9411b93d080ed8");
}

TEST(Pairing, WellFormed) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"AAAAAAAAAAAAAAAAAAAAAA", true}, {"az09-_AZaz09-_AZaz09-_", true}, {"AAAAAAAAAAAAAAAAAAAAA", false},
      {"AAAAAAAAAAAAAAAAAAAAAAA", false}, {"AAAAAAAAAA+AAAAAAAAAAA", false}, {"AAAAAAAAAA/AAAAAAAAAAA", false},
      {"AAAAAAAAAAAAAAAAAAAAA=", false}, {"AAAAAAAAAAAAAAAAAAAA\xc3\xa9", false}, {"", false},
  };
  pairing::Pairing p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pairing::well_formed(c.text), c.ok);
    if (!c.ok) {
      EXPECT_FALSE(p.known(c.text, t0));
      EXPECT_FALSE(p.redeem(c.text, t0));
    }
  }
}

TEST(Pairing, OfferedLinks) {
  const std::string code = "AAAAAAAAAAAAAAAAAAAAAA";
  struct Case {
    std::string name;
    std::optional<std::string> tunnel;
    std::vector<std::string> hosts;
    std::vector<std::string> links;
  };
  const std::vector<Case> cases = {
      {"loopback alone", std::nullopt, {}, {"http://127.0.0.1:49731/auth/connect/" + code}},
      {"tunnel with scheme and slash", "https://t.example.net/", {"a.example"},
       {"https://t.example.net/auth/connect/" + code, "https://a.example/auth/connect/" + code}},
      {"tunnel over plain http, many slashes", "http://t.example.net///", {},
       {"https://t.example.net/auth/connect/" + code}},
      {"a tunnel of only the scheme adds nothing", "https://", {}, {"http://127.0.0.1:49731/auth/connect/" + code}},
      {"a tunnel of only slashes adds nothing", "///", {"b.example"}, {"https://b.example/auth/connect/" + code}},
      {"hosts in order", std::nullopt, {"b.example", "a.example"},
       {"https://b.example/auth/connect/" + code, "https://a.example/auth/connect/" + code}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tunnel = c.tunnel ? std::optional<std::string_view>(*c.tunnel) : std::nullopt;
    EXPECT_EQ(pairing::urls(49731, tunnel, c.hosts, code), c.links);
  }
}

}  // namespace pairing_test
