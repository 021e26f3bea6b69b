#include "orvel_api/accounts_signin.hpp"

#include <gtest/gtest.h>

#include "orvel_core/json/json.hpp"

namespace orvel_api::accounts {
namespace {

namespace cj = orvel_core::json;

TEST(AccountsSignIn, WritesRequestUrlAndMode) {
  EXPECT_EQ(cj::to_text(Authorization{12, "https://a.example/o?x=1", CompletionMode::Paste}),
            R"({"request":12,"url":"https://a.example/o?x=1","mode":"Paste"})");
  EXPECT_EQ(cj::to_text(Authorization{1, "u", CompletionMode::Loopback}), R"({"request":1,"url":"u","mode":"Loopback"})");
  EXPECT_EQ(cj::to_text(SignInProgress{12, SignInStage::Finishing}), R"({"request":12,"stage":"Finishing"})");
  // Whatever the value holds.
  EXPECT_EQ(cj::to_text(SignInProgress{5, static_cast<SignInStage>(7)}), R"({"request":5,"stage":"Finishing"})");
  EXPECT_EQ(cj::render(cj::to_value(SignInProgress{5, SignInStage::Finishing})), R"({"request":5,"stage":"Finishing"})");
}

}  // namespace
}  // namespace orvel_api::accounts
