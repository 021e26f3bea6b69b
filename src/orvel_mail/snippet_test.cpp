#include "orvel_mail/snippet.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvel_mail {
namespace {

TEST(GmailSnippet, DecodesReferencesAndKeepsTheRest) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Tom &amp; Jerry", "Tom & Jerry"},
      {"it&#39;s &quot;fine&quot;", "it's \"fine\""},
      {"&#x41;&#X42;&#67;", "ABC"},
      {"caf&eacute;", "caf\xC3\xA9"},
      {"a &nosuch; b & c", "a &nosuch; b & c"},
      {"&#; &#x; &amp", "&#; &#x; &amp"},
      {"&#0;", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(gmail_snippet(c.in), c.out) << c.in;
}

TEST(GmailSnippet, CutsAtFiveHundredTwelveCharacters) {
  EXPECT_EQ(gmail_snippet(std::string(600, 'x')), std::string(512, 'x'));
  std::string accents;
  for (int i = 0; i < 600; ++i) accents += "\xC3\xA9";
  std::string want;
  for (int i = 0; i < 512; ++i) want += "\xC3\xA9";
  EXPECT_EQ(gmail_snippet(accents), want);
  // Counted after decoding: 512 references make 512 characters.
  std::string refs;
  for (int i = 0; i < 513; ++i) refs += "&amp;";
  EXPECT_EQ(gmail_snippet(refs), std::string(512, '&'));
}

}  // namespace
}  // namespace orvel_mail
