#include "orvel_core/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel_core::unicode {
namespace {

TEST(Unicode, Decode) {
  struct Case {
    const char* name;
    std::string text;
    char32_t c;
    std::uint8_t len;
  };
  const std::vector<Case> cases = {
      {"ascii", "a", 'a', 1},
      {"two bytes", "\u00E9", 0xE9, 2},
      {"three bytes", "\u20AC", 0x20AC, 3},
      {"four bytes", "\U0001F600", 0x1F600, 4},
      {"lone continuation", "\x80", kReplacement, 1},
      {"truncated", "\xE2\x82", kReplacement, 1},
      {"overlong", "\xC0\xAF", kReplacement, 1},
      {"overlong three", "\xE0\x80\xAF", kReplacement, 1},
      {"surrogate", "\xED\xA0\x80", kReplacement, 1},
      {"past the last scalar", "\xF4\x90\x80\x80", kReplacement, 1},
      {"bad continuation", "\xC3\x28", kReplacement, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decode(c.text, 0);
    EXPECT_EQ(d.c, c.c);
    EXPECT_EQ(d.len, c.len);
  }
}

// Walking backwards meets the same characters, at the same offsets, as walking
// forwards, on valid and invalid text alike.
TEST(Unicode, DecodeBeforeAgreesWithDecode) {
  const std::vector<std::string> texts = {
      "plain",
      "caf\u00E9 \u20AC \U0001F600",
      "\x80\x80\x80\x80\x80",
      "a\xE2\x82",
      "\xE2\x82\xAC\xAC",
      "\xF0\x9F\x98",
      "\xC3\x28\xED\xA0\x80z",
      "\xF4\x90\x80\x80!",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    std::vector<std::pair<std::size_t, char32_t>> forward;
    for (std::size_t i = 0; i < t.size(); i += decode(t, i).len)
      forward.emplace_back(i, decode(t, i).c);
    std::vector<std::pair<std::size_t, char32_t>> backward;
    for (std::size_t i = t.size(); i > 0;) {
      std::size_t start = 0;
      const Decoded d = decode_before(t, i, start);
      backward.emplace(backward.begin(), start, d.c);
      i = start;
    }
    EXPECT_EQ(forward, backward);
  }
}

TEST(Unicode, WhiteSpace) {
  const std::vector<char32_t> yes = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,
                                     0x85,   0xA0,   0x1680, 0x2000, 0x2005, 0x200A,
                                     0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const std::vector<char32_t> no = {0x08,   0x0E,   0x1F,   'a',    0x180E,
                                    0x200B, 0x2060, 0xFEFF, 0x1FFF, 0x200C};
  for (const char32_t c : yes)
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
  for (const char32_t c : no)
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
}

TEST(Unicode, Properties) {
  struct Case {
    const char* name;
    char32_t c;
    bool alnum;
    bool alpha;
    bool upper;
  };
  const std::vector<Case> cases = {
      {"ascii letter", 'q', true, true, false},
      {"ascii capital", 'Q', true, true, true},
      {"ascii digit", '7', true, false, false},
      {"underscore", '_', false, false, false},
      {"apostrophe", '\'', false, false, false},
      {"right single quote", 0x2019, false, false, false},
      {"feminine ordinal", 0xAA, true, true, false},
      {"superscript two (No)", 0xB2, true, false, false},
      {"one half (No)", 0xBD, true, false, false},
      {"multiplication sign", 0xD7, false, false, false},
      {"e acute", 0xE9, true, true, false},
      {"E acute", 0xC9, true, true, true},
      {"titlecase Dz", 0x1C5, true, true, false},
      {"Greek capital sigma", 0x3A3, true, true, true},
      {"Roman numeral twelve (Nl)", 0x216B, true, true, true},
      {"circled A (Other_Uppercase)", 0x24B6, true, true, true},
      {"Devanagari vowel sign aa (Other_Alphabetic)", 0x93E, true, true, false},
      {"Devanagari digit one (Nd)", 0x967, true, false, false},
      {"CJK ideograph", 0x4E2D, true, true, false},
      {"Deseret capital", 0x10400, true, true, true},
      {"bullet", 0x2022, false, false, false},
      {"replacement character", kReplacement, false, false, false},
      {"emoji", 0x1F600, false, false, false},
      {"last plane private use", 0x10FFFD, false, false, false},
      {"Arabic-Indic digit five (Nd)", 0x665, true, false, false},
      {"circled digit one (No)", 0x2460, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_alphanumeric(c.c), c.alnum);
    EXPECT_EQ(is_alphabetic(c.c), c.alpha);
    EXPECT_EQ(is_uppercase(c.c), c.upper);
  }
}

TEST(Unicode, ToLower) {
  struct Case {
    const char* name;
    char32_t in;
    char32_t out;
  };
  const std::vector<Case> cases = {
      {"ascii", 'A', 'a'},
      {"already lower", 'a', 'a'},
      {"digit", '4', '4'},
      {"Latin-1", 0xC9, 0xE9},
      {"multiplication sign stays", 0xD7, 0xD7},
      {"sharp s stays", 0xDF, 0xDF},
      {"dotted I gives plain i", 0x130, 'i'},
      {"Y diaeresis", 0x178, 0xFF},
      {"A macron (alternating block)", 0x100, 0x101},
      {"a macron stays", 0x101, 0x101},
      {"DZ caron", 0x1C4, 0x1C6},
      {"Dz caron titlecase", 0x1C5, 0x1C6},
      {"Greek sigma", 0x3A3, 0x3C3},
      {"Kelvin sign", 0x212A, 'k'},
      {"Ohm sign", 0x2126, 0x3C9},
      {"Cherokee", 0x13A0, 0xAB70},
      {"Georgian Mtavruli", 0x1C90, 0x10D0},
      {"Deseret", 0x10400, 0x10428},
      {"no mapping", 0x4E2D, 0x4E2D},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_lower(c.in), c.out);
  }
}

TEST(Unicode, TextHelpers) {
  std::string out;
  for (const char32_t c : {char32_t{'a'}, char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}})
    append_utf8(out, c);
  EXPECT_EQ(out, "a\u00E9\u20AC\U0001F600");
  EXPECT_EQ(count_chars(out), 4u);
  EXPECT_EQ(count_chars("\xE2\x82"), 2u);
  EXPECT_EQ(trim("\u00A0 \t a b \u3000\n"), "a b");
  EXPECT_EQ(trim(" \u2028 "), "");
  EXPECT_EQ(trim_end(" a \u2029"), " a");
  EXPECT_TRUE(is_boundary("\u00E9", 0));
  EXPECT_FALSE(is_boundary("\u00E9", 1));
  EXPECT_TRUE(is_boundary("\u00E9", 2));
}

TEST(Unicode, Lowercase) {
  struct Case {
    const char* name;
    char32_t c;
    bool lower;
  };
  const Case cases[] = {
      {"ascii lower", 'q', true},
      {"ascii upper", 'Q', false},
      {"ascii digit", '7', false},
      {"feminine ordinal (Other_Lowercase)", 0xAA, true},
      {"sharp s", 0xDF, true},
      {"e acute", 0xE9, true},
      {"E acute", 0xC9, false},
      {"titlecase Dz", 0x1C5, false},
      {"kra, no capital", 0x138, true},
      {"modifier small h (Other_Lowercase)", 0x2B0, true},
      {"Greek final sigma", 0x3C2, true},
      {"small Roman numeral one (Nl)", 0x2170, true},
      {"CJK ideograph", 0x4E2D, false},
      {"Arabic-Indic digit", 0x663, false},
      {"Deseret small", 0x10428, true},
      {"emoji", 0x1F600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_lowercase(c.c), c.lower);
  }
}

}  // namespace
}  // namespace orvel_core::unicode
