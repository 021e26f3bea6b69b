#include "orvel_domain/siphash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace siphash_test {

// Pinned values: split cursors carry a fingerprint made with both keys 0,
// so a change of these values makes every cursor in flight stale.
TEST(SipHash, PinnedValues) {
  struct Case {
    std::uint64_t k0, k1;
    std::string data;
    std::uint64_t hash;
  };
  std::string fifteen;
  for (char c = 0; c < 15; ++c) fifteen += c;
  const std::vector<Case> cases = {
      {0, 0, "", 0xd1fba762150c532cULL},
      {0, 0, "a", 0x407448d2b89b1813ULL},
      {0, 0, "abcdefgh", 0x3f7b849c0b8e35eaULL},
      {0, 0, "abcdefghijklmnopq", 0x61c47e6da27eacccULL},
      {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, fifteen, 0xd320d86d2a519956ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.size());
    EXPECT_EQ(orvel_domain::siphash13(c.k0, c.k1, c.data), c.hash);
  }
}

TEST(SipHash, KeyAndEveryByteCount) {
  EXPECT_NE(orvel_domain::siphash13(1, 0, "x"), orvel_domain::siphash13(0, 0, "x"));
  EXPECT_NE(orvel_domain::siphash13(0, 1, "x"), orvel_domain::siphash13(0, 0, "x"));
  // A trailing zero byte changes the length word, so the hash too.
  EXPECT_NE(orvel_domain::siphash13(0, 0, std::string("ab\0", 3)), orvel_domain::siphash13(0, 0, "ab"));
}

}  // namespace siphash_test
