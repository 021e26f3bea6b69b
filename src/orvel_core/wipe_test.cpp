#include "orvel_core/wipe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "orvel_core/json/json.hpp"

namespace orvel_core {
namespace {

bool all_zero(const char* p, std::size_t n) { return std::all_of(p, p + n, [](char c) { return c == '\0'; }); }

TEST(WipeOnExit, AStringIsWipedToItsWholeCapacity) {
  std::string text(64, 's');
  const char* bytes = text.data();
  text.resize(8);  // the rest of the secret still sits past the end
  {
    WipeOnExit wipe(text);
  }
  EXPECT_EQ(text.data(), bytes);  // wiped in place, never moved
  ASSERT_GE(text.size(), 64u);
  EXPECT_TRUE(all_zero(text.data(), text.size()));
}

TEST(WipeOnExit, AnArrayIsWipedToItsSize) {
  std::array<char, 16> chunk{};
  chunk.fill('k');
  {
    WipeOnExit wipe(chunk);
  }
  EXPECT_TRUE(all_zero(chunk.data(), chunk.size()));
}

TEST(WipeOnExit, AValueTreeHasItsTextsWiped) {
  auto parsed = json::parse(R"({"access_token":"secret-token","list":["another"]})");
  ASSERT_TRUE(parsed.has_value());
  json::Value tree = std::move(*parsed);
  const std::string_view token = tree.find("access_token")->as_string();
  {
    WipeOnExit wipe(tree);
  }
  EXPECT_TRUE(all_zero(token.data(), token.size()));
}

}  // namespace
}  // namespace orvel_core
