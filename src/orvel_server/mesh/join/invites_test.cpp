#include "orvel_server/mesh/join/invites.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "orvel_core/json/json.hpp"
#include "orvel_mesh/identity_testing.hpp"
#include "orvel_mesh/invite.hpp"
#include "orvel_server/http/served_testing.hpp"
#include "orvel_server/mesh/core.hpp"

namespace orvel_server::mesh::join {
namespace {

using namespace std::chrono_literals;
using Clock = Invites::Clock;
namespace list = orvel_mesh::list;

PublicKey some_key() { return orvel_mesh::identity::testing::Signer().public_key(); }

std::string verdict(const std::optional<Refusal>& r) { return r ? r->word : "passes"; }

TEST(Invites, ACodeIsCheckedAnyNumberOfTimesAndRedeemedOnce) {
  Invites invites;
  const auto t0 = Clock::now();
  const auto key = some_key();
  auto code = invites.issue(std::nullopt, t0);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 22u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(verdict(invites.check(*code, std::nullopt, t0 + 10s)), "passes");
  EXPECT_EQ(verdict(invites.redeem(*code, key, t0 + 20s)), "passes");
  EXPECT_EQ(verdict(invites.redeem(*code, key, t0 + 21s)), "used");
  EXPECT_EQ(verdict(invites.check(*code, key, t0 + 21s)), "used");
  // Used takes precedence over expired.
  EXPECT_EQ(verdict(invites.redeem(*code, key, t0 + 400s)), "used");
  EXPECT_EQ(invites.check(*code, key, t0 + 400s)->status, 410);
}

TEST(Invites, Ages) {
  Invites invites;
  const auto t0 = Clock::now();
  auto code = *invites.issue(std::nullopt, t0);
  EXPECT_EQ(verdict(invites.check(code, std::nullopt, t0 + 299900ms)), "passes");
  EXPECT_EQ(verdict(invites.check(code, std::nullopt, t0 + 300s)), "expired");
  EXPECT_TRUE(invites.live(t0 + 299s));
  EXPECT_FALSE(invites.live(t0 + 300s));
  // Half an hour on it still answers "expired", until the next code is
  // issued and it is dropped.
  EXPECT_EQ(verdict(invites.check(code, std::nullopt, t0 + 1800s)), "expired");
  auto next = *invites.issue(std::nullopt, t0 + 1800s);
  EXPECT_EQ(verdict(invites.check(code, std::nullopt, t0 + 1800s)), "wrong");
  EXPECT_EQ(verdict(invites.check(next, std::nullopt, t0 + 1800s)), "passes");
}

TEST(Invites, TheTableKeepsSixteenCodes) {
  Invites invites;
  const auto t0 = Clock::now();
  std::vector<std::string> codes;
  for (int i = 0; i < 17; ++i) codes.push_back(*invites.issue(std::nullopt, t0 + std::chrono::seconds(i)));
  EXPECT_EQ(verdict(invites.check(codes[0], std::nullopt, t0 + 20s)), "wrong");
  EXPECT_EQ(verdict(invites.check(codes[1], std::nullopt, t0 + 20s)), "passes");
  EXPECT_EQ(verdict(invites.check(codes[16], std::nullopt, t0 + 20s)), "passes");
}

TEST(Invites, ABoundCodeServesOnlyItsKey) {
  Invites invites;
  const auto t0 = Clock::now();
  const auto key = some_key();
  auto other = key;
  other.bytes[64] ^= 1;
  auto code = *invites.issue(key, t0);
  EXPECT_TRUE(invites.live(t0));
  EXPECT_EQ(verdict(invites.check(code, std::nullopt, t0)), "wrong");
  EXPECT_EQ(verdict(invites.check(code, other, t0)), "wrong");
  EXPECT_EQ(verdict(invites.redeem(code, other, t0)), "wrong");
  EXPECT_EQ(verdict(invites.check(code, key, t0)), "passes");
  // Wrong for another key even once used or expired.
  EXPECT_EQ(verdict(invites.redeem(code, key, t0)), "passes");
  EXPECT_EQ(verdict(invites.check(code, other, t0 + 400s)), "wrong");
  EXPECT_EQ(verdict(invites.check(code, key, t0 + 400s)), "used");
  EXPECT_FALSE(invites.live(t0));
}

TEST(Invites, MalformedCodesAreWrong) {
  Invites invites;
  const auto t0 = Clock::now();
  auto code = *invites.issue(std::nullopt, t0);
  const std::string cases[] = {code.substr(0, 21), code + "A", code.substr(0, 21) + "=", code.substr(0, 21) + ".",
                               ""};
  for (const auto& c : cases) EXPECT_EQ(verdict(invites.check(c, std::nullopt, t0)), "wrong") << c;
  invites.forget(code);
  EXPECT_EQ(verdict(invites.check(code, std::nullopt, t0)), "wrong");
  EXPECT_FALSE(invites.live(t0));
}

// A core that has an address of its own, as if its listener were bound.
struct Inviting {
  http::testing::ServedRig rig;
  std::shared_ptr<Core> core;
  explicit Inviting(bool copied = false)
      : core(Core::make({}, rig.dir.path(), "2.0.0",
                        reach::Computer{.name = "desk", .machine = "0123456789abcdef0123456789abcdef",
                                        .kind = list::Kind::Desktop},
                        copied, false)) {
    rig.served->core = core;
    core->set_served(rig.served);
  }
  // POST /api/mesh/invite, from the local application or from a caller with
  // no credentials.
  http::Answer post(bool local = true) const {
    std::shared_ptr<const http::Served> served = rig.served;
    http::Request request = local ? rig.local("POST", "/api/mesh/invite") : rig.request("POST", "/api/mesh/invite");
    return http::testing::run(invite(std::move(served), std::move(request)));
  }
};

template <class T>
T run_task(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return f.get();
}

TEST(Invitations, TheLinkCarriesThisComputersEntryAddressesAndALiveCode) {
  Inviting a;
  a.core->set_bound({{boost::asio::ip::make_address("100.70.1.2"), 49741}});
  std::optional<PublicKey> unbound;
  std::shared_ptr<const http::Served> served = a.rig.served;
  auto made = run_task(invite(a.core, std::move(served), std::move(unbound)));
  ASSERT_TRUE(made) << made.error().word;
  EXPECT_EQ(made->expires_in, 300u);
  EXPECT_TRUE(made->invite.starts_with("orvel://join/"));
  auto read = orvel_mesh::invite::Invite::decode(made->invite);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->mesh, *a.core->with([](const Own& own) { return own.list.mesh; }));
  EXPECT_EQ(read->server.id, *a.core->id());
  EXPECT_EQ(read->addresses, (std::vector<std::string>{"wss://100.70.1.2:49741"}));
  EXPECT_NEAR(static_cast<double>(read->expires_s), static_cast<double>(now_ms() / 1000 + 300), 2.0);
  EXPECT_EQ(verdict(a.core->invites().check(read->code, std::nullopt)), "passes");
  EXPECT_TRUE(a.core->wants_listener());

  // The route answers exactly the link and its life.
  auto answer = a.post();
  ASSERT_EQ(answer.status, 200u);
  auto object = orvel_core::json::from_text<orvel_api::mesh::Invited>(answer.body);
  ASSERT_TRUE(object);
  EXPECT_EQ(answer.body, R"({"invite":")" + object->invite + R"(","expires_in":300})");
  EXPECT_TRUE(object->invite.starts_with("orvel://join/"));
  // Anyone but the local application is turned away.
  EXPECT_NE(a.post(false).status, 200u);
}

TEST(Invitations, AMeshThatIsOffOrUnreachableIssuesNone) {
  Inviting copied(true);
  auto answer = copied.post();
  EXPECT_EQ(answer.status, 409u);
  EXPECT_EQ(answer.body, R"({"error":"copied"})");

  // Without a bound listener the code issued for it is forgotten again.
  Inviting alone;
  answer = alone.post();
  EXPECT_EQ(answer.status, 409u);
  EXPECT_EQ(answer.body, R"({"error":"not_reachable"})");
  EXPECT_FALSE(alone.core->invites().live());
}

}  // namespace
}  // namespace orvel_server::mesh::join
