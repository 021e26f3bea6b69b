#include "orvel_server/guard/credentials.hpp"

#include <gtest/gtest.h>

namespace orvel_server::guard {
namespace {

TEST(GuardCredentials, ReadsBearerAndBasicOnly) {
  struct Case {
    std::string_view value;
    std::optional<Credentials> want;
  };
  const Case cases[] = {
      {"Bearer abc.def", Bearer{"abc.def"}},
      {"bEaReR   tok  ", Bearer{"tok"}},
      {"Basic b3J2ZWw6cGE6c3M=", Basic{"orvel", "pa:ss"}},  // orvel:pa:ss
      {"basic OnBhc3M=", Basic{"", "pass"}},                // :pass
      {"Basic b3J2ZWw", std::nullopt},                      // padding missing
      {"Basic b3J2ZWw=", std::nullopt},                     // no colon: "orvel"
      {"Basic /w==", std::nullopt},                         // not UTF-8
      {"Bearer", std::nullopt},
      {"Bearer    ", std::nullopt},
      {"Digest x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    EXPECT_EQ(parse_authorization(c.value), c.want);
  }
}

}  // namespace
}  // namespace orvel_server::guard
