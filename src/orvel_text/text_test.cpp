#include <gtest/gtest.h>

#include <vector>

#include "orvel_text/ascii.hpp"
#include "orvel_text/control.hpp"
#include "orvel_text/space.hpp"

namespace orvel_text {
namespace {

TEST(Space, WhiteSpaceProperty) {
  for (const char32_t c :
       {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
        U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  for (const char32_t c :
       {U'\0', U'\x08', U'\x0E', U'\x1F', U'a', U'\u200B', U'\u180E', U'\uFEFF', U'\uFFFD'})
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
}

TEST(Control, GeneralCategoryCc) {
  for (const char32_t c : {U'\0', U'\t', U'\n', U'\x1F', U'\x7F', U'\u0080', U'\u0085', U'\u009F'})
    EXPECT_TRUE(is_control(c)) << static_cast<unsigned>(c);
  for (const char32_t c : {U' ', U'~', U'\u00A0', U'\u200E', U'\u2028', U'\uFFFD'})
    EXPECT_FALSE(is_control(c)) << static_cast<unsigned>(c);
}

TEST(Space, Trim) {
  struct Case {
    std::string_view text, both, start, end;
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {" \t\r\n", "", "", ""},
      {"\u00A0 a b \u3000\n", "a b", "a b \u3000\n", "\u00A0 a b"},
      // A cut-off character is not white space.
      {"a\xE2\x80", "a\xE2\x80", "a\xE2\x80", "a\xE2\x80"},
      {"\x80\u2028", "\x80", "\x80\u2028", "\x80"},
      {"\u2029x", "x", "x", "\u2029x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(trim_white_space(c.text), c.both);
    EXPECT_EQ(trim_white_space_start(c.text), c.start);
    EXPECT_EQ(trim_white_space_end(c.text), c.end);
  }
  const std::string_view blank = "  ";
  EXPECT_EQ(trim_white_space(blank).data(), blank.data() + blank.size());
}

TEST(Space, SplitAtRunsOfWhiteSpace) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space(""), Pieces{});
  EXPECT_EQ(split_white_space(" \u3000\n"), Pieces{});
  EXPECT_EQ(split_white_space("a"), Pieces{"a"});
  EXPECT_EQ(split_white_space("  one\t\u00A0two\u2028three "), (Pieces{"one", "two", "three"}));
  // A cut-off character stays inside its piece.
  EXPECT_EQ(split_white_space("x\xE2\x80 y"), (Pieces{"x\xE2\x80", "y"}));
}

TEST(Ascii, CaseOfLettersOnly) {
  EXPECT_EQ(ascii_lower("MiXeD 42 @[`{ \xC3\x89"), "mixed 42 @[`{ \xC3\x89");
  std::string s = "ABC\xC4\xB0z";
  ascii_lower_in_place(s);
  EXPECT_EQ(s, "abc\xC4\xB0z");
  static_assert(ascii_lower('Q') == 'q' && ascii_lower('@') == '@' && ascii_lower('[') == '[');
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"", "", true},       {"Inbox", "INBOX", true}, {"inbox", "inbo", false},
      {"@", "`", false},    {"[", "{", false},        {"\xC3\x89", "\xC3\xA9", false},
      {"a-B", "A-b", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " " << c.b;
}

}  // namespace
}  // namespace orvel_text
