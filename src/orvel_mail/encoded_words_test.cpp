#include "orvel_mail/encoded_words.hpp"

#include <gtest/gtest.h>

#include <string>

#include "orvel_mail/base64.hpp"

namespace orvel_mail {
namespace {

TEST(JoinEncodedWords, Cases) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"split character", "=?UTF-8?B?4g==?= =?utf-8?B?gqwu?=", "=?UTF-8?B?4oKsLg==?="},
      {"q and b mixed, text around", "Re: =?UTF-8?Q?a=E2?=\r\n =?UTF-8?B?gqw=?= end", "Re: =?UTF-8?B?YeKCrA==?= end"},
      {"underscore is a space", "=?utf-8?q?a_b?= =?utf-8?q?c?=", "=?utf-8?B?YSBiYw==?="},
      {"one word", "=?UTF-8?B?4oKs?=", std::nullopt},
      {"different charsets", "=?UTF-8?B?4oKs?= =?iso-8859-1?Q?a?=", std::nullopt},
      {"text between", "=?UTF-8?B?4oKs?= x =?UTF-8?B?4oKs?=", std::nullopt},
      {"no words", "plain", std::nullopt},
      {"malformed", "=?UTF-8?B?@@?= =?UTF-8?B?4oKs?=", std::nullopt},
      {"equals near the end of a q word stays", "=?a?q?x=?= =?a?q?y?=", "=?a?B?eD15?="},
      {"q escape that is no hex", "=?a?q?=ZZ?= =?a?q?y?=", std::nullopt},
      {"no-break space inside", "=?a?q?x\u00A0y?= =?a?q?z?=", std::nullopt},
      {"no-break space between", "=?a?q?x?=\u00A0=?a?q?y?=", "=?a?B?eHk=?="},
      {"space inside", "=?a?q?x y?= =?a?q?z?=", std::nullopt},
      {"charset of 40", "=?" + std::string(40, 'c') + "?q?x?= =?" + std::string(40, 'c') + "?q?y?=",
       "=?" + std::string(40, 'c') + "?B?eHk=?="},
      {"charset of 41", "=?" + std::string(41, 'c') + "?q?x?= =?" + std::string(41, 'c') + "?q?y?=", std::nullopt},
      {"charset with a language", "=?utf-8*en?q?x?= =?UTF-8*EN?q?y?=", "=?utf-8*en?B?eHk=?="},
      {"stray bits in b", "=?a?b?QB?= =?a?b?QQ?=", std::nullopt},
      {"two runs", "=?a?q?1?= =?a?q?2?= - =?b?q?3?==?b?q?4?=", "=?a?B?MTI=?= - =?b?B?MzQ=?="},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(join_encoded_words(c.in), c.want);
  }
}

TEST(JoinEncodedWords, LongTextsStayLinear) {
  // Many openings and no closing: each is looked at briefly, and nothing merges.
  std::string open;
  for (int i = 0; i < 200000; ++i) open += "=?a?b?";
  EXPECT_EQ(join_encoded_words(open), std::nullopt);
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "=?a?q?x?= ";
  auto joined = join_encoded_words(many);
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(*joined, "=?a?B?" + base64::encode(std::string(100000, 'x')) + "?= ");
}

TEST(Base64, DecodeAndEncode) {
  struct Case {
    const char* in;
    bool padded;
    std::optional<std::string> want;
  } cases[] = {
      {"QUJD", true, "ABC"},       {"QUJDRA==", true, "ABCD"}, {"QUJDREU=", true, "ABCDE"}, {"QUJDRA", false, "ABCD"},
      {"QUJDRA", true, {}},        {"QUJDR", false, {}},       {"QUJDRB==", true, {}},      {"QUJDRB", false, {}},
      {"QU*D", true, {}},          {"QUJD====", true, {}},     {"QU=D", true, {}},          {"QUJDRA==", false, {}},
      {"", true, ""},              {"", false, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out = "x";
    const bool ok = base64::decode(c.in, c.padded, out);
    EXPECT_EQ(ok, c.want.has_value());
    EXPECT_EQ(out, c.want ? "x" + *c.want : "x");
  }
  for (std::string s : {"", "A", "AB", "ABC", "ABCD", "\xff\x7f"}) {
    std::string back;
    ASSERT_TRUE(base64::decode(base64::encode(s), true, back));
    EXPECT_EQ(back, s);
  }
}

}  // namespace
}  // namespace orvel_mail
