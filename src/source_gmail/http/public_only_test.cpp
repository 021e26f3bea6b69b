#include "source_gmail/http/public_only.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvel_core/task/runtime.hpp"

namespace source_gmail::http {
namespace {

Addresses addresses(std::initializer_list<const char*> texts) {
  Addresses out;
  for (const char* t : texts) out.push_back(boost::asio::ip::make_address(t));
  return out;
}

TEST(PublicOnly, JudgesEveryAddressOfTheName) {
  struct Case {
    std::string name;
    orvel_core::Result<Addresses, ResolveFailure> lookup;
    orvel_core::Result<Addresses, ResolveFailure> want;
  };
  const ResolveFailure refusal{"refused: the name resolves to a private or local address"};
  const std::vector<Case> cases = {
      {"public only, all of them in order", addresses({"93.184.216.34", "2606:2800:220:1::1"}),
       addresses({"93.184.216.34", "2606:2800:220:1::1"})},
      {"one public and one private", addresses({"93.184.216.34", "192.168.1.7"}), orvel_core::Err(refusal)},
      {"a mapped private address", addresses({"::ffff:10.0.0.1"}), orvel_core::Err(refusal)},
      {"loopback", addresses({"127.0.0.1"}), orvel_core::Err(refusal)},
      {"IPv6 loopback", addresses({"::1"}), orvel_core::Err(refusal)},
      {"no address at all", Addresses{}, orvel_core::Err(refusal)},
      {"the lookup's own failure", orvel_core::Err(ResolveFailure{"Host not found"}),
       orvel_core::Err(ResolveFailure{"Host not found"})},
  };
  auto rt = orvel_core::task::Runtime::build(orvel_core::task::RuntimeOptions{});
  ASSERT_TRUE(rt.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto asked = std::make_shared<std::vector<std::string>>();
    PublicOnly resolver([&c, asked](const std::string& host) {
      asked->push_back(host);
      return c.lookup;
    });
    auto got = (*rt)->block_on(resolver.resolve("mail.example.com"));
    EXPECT_EQ(got.has_value(), c.want.has_value());
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want);
    }
    if (!got && !c.want) {
      EXPECT_EQ(got.error(), c.want.error());
    }
    EXPECT_EQ(*asked, std::vector<std::string>{"mail.example.com"});
  }
}

TEST(PublicOnly, SystemLookupOfLiterals) {
  // Literals resolve without the network.
  auto rt = orvel_core::task::Runtime::build(orvel_core::task::RuntimeOptions{});
  ASSERT_TRUE(rt.has_value());
  PublicOnly resolver;
  auto refused = (*rt)->block_on(resolver.resolve("10.1.2.3"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, kPrivateAddressRefusal);
  auto admitted = (*rt)->block_on(resolver.resolve("8.8.8.8"));
  ASSERT_TRUE(admitted.has_value()) << admitted.error().text;
  EXPECT_EQ(*admitted, addresses({"8.8.8.8"}));
}

}  // namespace
}  // namespace source_gmail::http
