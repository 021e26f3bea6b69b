#include "orvel_server/mesh/join/challenges.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel_mesh/identity.hpp"

namespace device_challenges_test {

using orvel_server::mesh::join::Challenges;
using namespace std::chrono_literals;

const std::string kDevice = "0123456789abcdef";

std::uint64_t issue_ms(const Challenges::Nonce& nonce) {
  std::uint64_t ms = 0;
  for (int i = 0; i < 8; ++i) ms = (ms << 8) | nonce[i];
  return ms;
}

TEST(DeviceChallenges, ANonceIsGoodForItsDeviceForLessThanAMinute) {
  const auto start = Challenges::Clock::now();
  Challenges store(start);
  const auto issued = start + 5s;
  const auto nonce = store.give(kDevice, issued);
  ASSERT_TRUE(nonce);
  EXPECT_EQ(issue_ms(*nonce), 5000u);
  EXPECT_NE(store.give(kDevice, issued), nonce);  // fresh randomness each time

  auto younger = *nonce;
  younger[7] ^= 1;  // a changed time no longer matches the MAC
  struct Case {
    const char* name;
    std::string device;
    Challenges::Nonce nonce;
    Challenges::Clock::duration after;
    bool good;
  };
  const std::vector<Case> cases = {
      {"at once", kDevice, *nonce, 0ms, true},
      {"59.9 seconds on", kDevice, *nonce, 59900ms, true},
      {"60 seconds on", kDevice, *nonce, 60s, false},
      {"an hour on", kDevice, *nonce, 1h, false},
      {"before its issue", kDevice, *nonce, -1ms, false},
      {"another device", "0123456789abcdee", *nonce, 1s, false},
      {"its time changed", kDevice, younger, 1s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store.good(c.device, c.nonce, issued + c.after), c.good);
  }
  EXPECT_FALSE(store.give(kDevice, start - 1ms));
}

TEST(DeviceChallenges, ARestartVoidsEveryNonce) {
  const auto start = Challenges::Clock::now();
  const auto nonce = Challenges(start).give(kDevice, start + 1s);
  ASSERT_TRUE(nonce);
  Challenges again(start);
  EXPECT_FALSE(again.good(kDevice, *nonce, start + 2s));
  EXPECT_TRUE(again.good(kDevice, *again.give(kDevice, start + 1s), start + 2s));
}

TEST(DeviceChallenges, ANonceIsSpentOnce) {
  const auto start = Challenges::Clock::now();
  Challenges store(start);
  const auto nonce = store.give(kDevice, start);
  ASSERT_TRUE(nonce);
  EXPECT_TRUE(store.spend(*nonce, start + 1s));
  EXPECT_FALSE(store.good(kDevice, *nonce, start + 2s));
  EXPECT_FALSE(store.spend(*nonce, start + 2s));
  // Forgotten after two minutes, when its age alone refuses it.
  EXPECT_TRUE(store.spend(*nonce, start + 1s + 120s));
}

TEST(DeviceChallenges, AtMost4096SpentNoncesAreRemembered) {
  const auto start = Challenges::Clock::now();
  Challenges store(start);
  for (std::uint32_t i = 0; i < 4096; ++i) {
    Challenges::Nonce n{};
    n[30] = static_cast<std::uint8_t>(i >> 8);
    n[31] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(store.spend(n, start + 10s));
  }
  const auto nonce = store.give(kDevice, start + 20s);
  ASSERT_TRUE(nonce);
  EXPECT_TRUE(store.good(kDevice, *nonce, start + 21s));
  EXPECT_FALSE(store.spend(*nonce, start + 21s));
  // The refusal recorded nothing: still good, and spendable once the old
  // ones age out.
  EXPECT_TRUE(store.good(kDevice, *nonce, start + 22s));
  EXPECT_FALSE(store.spend(*nonce, start + 10s + 119s));
  EXPECT_TRUE(store.spend(*nonce, start + 10s + 120s));
  EXPECT_FALSE(store.spend(*nonce, start + 10s + 121s));
}

TEST(DeviceChallenges, DeviceIds) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"0123456789abcdef", true},  {"0123456789abcdeF", false}, {"0123456789ABCDEF", false},
      {"0123456789abcde", false},  {"0123456789abcdef0", false}, {"0123456789abcdeg", false},
      {"0123456789abcde ", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(orvel_server::mesh::join::device_id(c.text), c.ok);
  }
}

TEST(DeviceChallenges, UnpaddedUrlSafeBase64Within) {
  using orvel_server::mesh::join::unbase64;
  const std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0x00, 0x10};
  const std::string text = orvel_mesh::identity::base64url(std::span<const std::uint8_t>(bytes));
  ASSERT_EQ(text, "-_8AEA");
  struct Case {
    const char* name;
    std::string text;
    std::size_t largest;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"as written", text, 6, true},       {"longer than allowed", text, 5, false},
      {"padded", text + "==", 8, false},   {"the standard alphabet", "+/8AEA", 6, false},
      {"spare bits set", "-_8AEB", 6, false}, {"a stray character", "-_8A.A", 6, false},
      {"empty", "", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = unbase64(c.text, c.largest);
    EXPECT_EQ(decoded.has_value(), c.ok);
    if (decoded && !c.text.empty()) {
      EXPECT_EQ(*decoded, bytes);
    }
  }
}

}  // namespace device_challenges_test
