#include "orvel_text/utf8.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orvel_text {
namespace {

struct Case {
  std::string_view text;
  bool valid;
  std::string_view maximal;   // append_lossy_utf8
  std::string_view per_byte;  // append_lossy_utf8_per_byte
  std::size_t chars;
};

constexpr std::string_view R = "\xEF\xBF\xBD";

TEST(Utf8, CheckRepairAndCount) {
  const std::vector<Case> cases = {
      {"", true, "", "", 0},
      {"plain", true, "plain", "plain", 5},
      {"\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", 3},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 1},
      {"\xEF\xBF\xBD", true, R, R, 1},  // a real U+FFFD is text like any other
      // A truncated three-byte character: one replacement, or one per byte.
      {"a\xE2\x82", false, "a\xEF\xBF\xBD", "a\xEF\xBF\xBD\xEF\xBF\xBD", 3},
      // Overlong forms, a surrogate, a value past U+10FFFF, a lone continuation.
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD", 2},
      {"\xE0\x80\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 3},
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 3},
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 4},
      {"x\x80y", false, "x\xEF\xBF\xBDy", "x\xEF\xBF\xBDy", 3},
      {"\xFF", false, R, R, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(valid_utf8(c.text), c.valid);
    std::string maximal = "<";
    append_lossy_utf8(maximal, c.text);
    EXPECT_EQ(maximal, "<" + std::string(c.maximal));
    std::string per_byte;
    append_lossy_utf8_per_byte(per_byte, c.text);
    EXPECT_EQ(per_byte, c.per_byte);
    EXPECT_TRUE(valid_utf8(maximal));
    EXPECT_TRUE(valid_utf8(per_byte));
    EXPECT_EQ(count_chars(c.text), c.chars);
  }
}

TEST(Utf8, DecodeAndEncodeAgree) {
  for (const char32_t c : {U'\0', U'A', U'\x7F', U'\x80', U'\u00E9', U'\u07FF', U'\u0800',
                           U'\uD7FF', U'\uE000', U'\uFFFD', U'\U00010000', U'\U0010FFFF'}) {
    std::string s;
    append_utf8(s, c);
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_TRUE(valid_utf8(s));
    const Decoded d = decode(s, 0);
    EXPECT_EQ(d.c, c);
    EXPECT_EQ(d.len, s.size());
    char32_t cp = 0;
    EXPECT_EQ(next_char(s, 0, cp), s.size());
    EXPECT_EQ(cp, c);
    std::size_t start = 99;
    EXPECT_EQ(decode_before(s, s.size(), start).c, c);
    EXPECT_EQ(start, 0u);
    for (std::size_t i = 1; i < s.size(); ++i) EXPECT_FALSE(is_boundary(s, i));
  }
}

TEST(Utf8, BadBytesStandAlone) {
  // Every byte of an ill-formed sequence decodes alone, and backwards the
  // same way, so a scan in either direction never leaves the text.
  const std::string_view s = "\xE2\x82z\xF0\x9F\x98";
  std::vector<Decoded> forward;
  for (std::size_t i = 0; i < s.size(); i += decode(s, i).len) forward.push_back(decode(s, i));
  ASSERT_EQ(forward.size(), 6u);
  for (const Decoded& d : forward) EXPECT_EQ(d.len, 1u);
  EXPECT_EQ(forward[2].c, U'z');
  std::size_t start = 0;
  EXPECT_EQ(decode_before(s, s.size(), start).c, kReplacement);
  EXPECT_EQ(start, s.size() - 1);
}

}  // namespace
}  // namespace orvel_text
