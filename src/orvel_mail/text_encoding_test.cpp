#include "orvel_mail/text_encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvel_mail::text_encoding {
namespace {

TEST(TextEncodingLabel, ReadsLabelsAsBrowsersDo) {
  struct Case {
    std::string label;
    std::optional<std::string_view> encoding;
  };
  const std::vector<Case> cases = {
      {"utf-8", "UTF-8"},
      {" \tUTF8\r\n", "UTF-8"},
      {"iso-8859-1", "windows-1252"},
      {"US-ASCII", "windows-1252"},
      {"latin1", "windows-1252"},
      {"windows-1251", "windows-1251"},
      {"gb2312", "GBK"},
      {"utf-16", "UTF-16LE"},
      {"utf-16be", "UTF-16BE"},
      {"iso-8859-8-i", "ISO-8859-8-I"},
      {"sjis", "Shift_JIS"},
      {"ks_c_5601-1987", "EUC-KR"},
      {"iso-2022-kr", "replacement"},
      {"x-user-defined", "x-user-defined"},
      {"utf 8", std::nullopt},
      {"", std::nullopt},
      {"x-nope", std::nullopt},
      {"\xC2\xA0utf-8", std::nullopt},  // only ASCII white space is taken off
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(for_label(c.label), c.encoding);
  }
}

TEST(TextEncodingDecode, MalformedInputBecomesReplacementCharacters) {
  struct Case {
    std::string name;
    std::string_view encoding;
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"windows-1252 high half", "windows-1252", "\x80\x81\x9F\xE9", "\u20AC\u0081\u0178\u00E9"},
      {"UTF-8 keeps good text", "UTF-8", "caf\xC3\xA9", "caf\u00E9"},
      {"UTF-8 cut sequence is one replacement", "UTF-8", "a\xE2\x82z", "a\uFFFDz"},
      {"UTF-16LE", "UTF-16LE", std::string("h\0i\0", 4), "hi"},
      {"UTF-16BE pair", "UTF-16BE", std::string("\xD8\x3D\xDE\x00", 4), "\U0001F600"},
      {"UTF-16LE lone surrogate", "UTF-16LE", std::string("\x00\xD8" "a\0", 4), "\uFFFDa"},
      {"UTF-16LE odd last byte", "UTF-16LE", std::string("a\0b", 3), "a\uFFFD"},
      {"UTF-16 without a mark reads a mark as text", "UTF-16LE", std::string("\xFF\xFE" "a\0", 4), "\uFEFFa"},
      {"x-user-defined", "x-user-defined", "a\x80\xFF", "a\uF780\uF7FF"},
      {"replacement", "replacement", "anything", "\uFFFD"},
      {"replacement of nothing", "replacement", "", ""},
      {"windows-1251", "windows-1251", "\xCF\xF0\xE8", "\u041F\u0440\u0438"},
      {"Shift_JIS", "Shift_JIS", "\x82\xA0", "\u3042"},
      {"EUC-JP bad byte", "EUC-JP", "\xA4\xA2\xFF\xA4\xA4", "\u3042\uFFFD\u3044"},
      {"EUC-JP cut off", "EUC-JP", "\xA4\xA2\xA4", "\u3042\uFFFD"},
      {"ISO-2022-JP", "ISO-2022-JP", "\x1B$B$3$s\x1B(B!", "\u3053\u3093!"},
      {"KOI8-R", "KOI8-R", "\xF0\xD2\xC9", "\u041F\u0440\u0438"},
      {"windows-1255 last letter", "windows-1255", "\xF9\xEC\xE5\xED", "\u05E9\u05DC\u05D5\u05DD"},
      {"windows-1250 undefined byte is a C1 control", "windows-1250", "a\x81\x8A", "a\u0081\u0160"},
      {"windows-1253 undefined byte above the C1 range", "windows-1253", "\xAA" "a", "\uFFFDa"},
      {"windows-1258 last letter", "windows-1258", "Vi\xEA", "Vi\u00EA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.encoding, c.bytes), c.text);
  }
}

}  // namespace
}  // namespace orvel_mail::text_encoding
