#include "orvel_api/bytes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_api::bytes {
namespace {

namespace cj = orvel_core::json;

TEST(Bytes, EncodesStandardBase64WithPadding) {
  struct Case {
    std::vector<uint8_t> in;
    std::string out;
  };
  std::vector<Case> cases = {
      {{}, ""},
      {{0}, "AA=="},
      {{0, 1}, "AAE="},
      {{0, 1, 2}, "AAEC"},
      {{0xfb, 0xff}, "+/8="},
      {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(encode(c.in), c.out);
    auto back = decode(c.out);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.in);
  }
}

TEST(Bytes, ReadsOnlyCanonicalText) {
  for (std::string_view bad : {"AAE", "AA", "A", "AAF=", "AB==", "AA E=", "_-8=", "AA=E", "=AAA", "AA==AA==",
                               "AAE=\n", "AAA=="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decode(bad));
  }
}

TEST(Bytes, FieldForms) {
  EXPECT_EQ(cj::to_text(Bytes{0, 1}), R"("AAE=")");
  EXPECT_EQ(cj::render(cj::to_value(Bytes{})), R"("")");
  EXPECT_EQ(cj::debug_text(Bytes{0, 1}), "[0, 1]");
  EXPECT_EQ(cj::debug_text(std::optional<Bytes>{}), "None");

  struct Case {
    std::string in;
    std::string error;  // empty: reads
  };
  std::vector<Case> cases = {
      {R"("AAE=")", ""},
      {R"("")", ""},
      {R"("AAE")", "not base64"},
      {R"("AAF=")", "not base64"},
      {R"("AA E=")", "not base64"},
      {R"("_-8=")", "not base64"},
      {"[0,1]", "invalid type: sequence, expected a string"},
      {"5", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = cj::from_text<Bytes>(c.in);
    auto v = cj::parse(c.in);
    ASSERT_TRUE(v);
    auto tv = cj::from_value<Bytes>(*v);
    if (c.error.empty()) {
      EXPECT_TRUE(t);
      EXPECT_TRUE(tv);
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message, c.error);
      ASSERT_FALSE(tv);
      EXPECT_EQ(tv.error().message, c.error);
    }
  }
  // Optional bytes: null is none, the empty string is empty bytes.
  auto none = cj::from_text<std::optional<Bytes>>("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto empty = cj::from_text<std::optional<Bytes>>(R"("")");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());
}

}  // namespace
}  // namespace orvel_api::bytes
