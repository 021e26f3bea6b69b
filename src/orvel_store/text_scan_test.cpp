// Previews: white space, character references, tags, links, brackets,
// invisible characters and the cut at the limit.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "orvel_store/text.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_store::text {
namespace {

struct PreviewCase {
  const char* name;
  std::string in;
  std::string want;
  std::size_t limit = 300;
};

void expect_previews(const std::vector<PreviewCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preview(c.in, c.limit), c.want);
  }
}

TEST(Preview, WhiteSpaceAndReferences) {
  expect_previews({
      {"empty", "", ""},
      {"white space alone", " \t\n\u00A0\u3000 ", ""},
      {"runs collapsed, ends trimmed", "  Hello \r\n\t world  ", "Hello world"},
      {"two nbsp between words", "a&nbsp;&nbsp;b", "a b"},
      {"amp", "Tom &amp; Jerry", "Tom & Jerry"},
      {"decimal reference to an emoji", "hi &#128512;", "hi \U0001F600"},
      {"hexadecimal reference", "&#x41;&#X42;", "AB"},
      {"a leading plus is read", "&#+65;&#x+42;", "AB"},
      {"a lone sign stays", "&#+;", "&#+;"},
      {"surrogate stays", "&#xD800;", "&#xD800;"},
      {"past the last scalar stays", "&#x110000;", "&#x110000;"},
      {"overflow stays", "&#4294967296;", "&#4294967296;"},
      {"unknown name stays", "&bogus;", "&bogus;"},
      {"one-letter name stays", "&a;", "&a;"},
      {"name longer than 11 bytes stays", "&abcdefghijkl;", "&abcdefghijkl;"},
      {"names are case-sensitive", "&AMP;", "&AMP;"},
      {"no semicolon", "fish & chips", "fish & chips"},
      {"table characters", "&lt;&gt;&quot;&apos;&reg;&copy;&bull;&middot;&trade;&hellip;",
       "<>\"'\u00AE\u00A9\u00B7\u00B7\u2122\u2026"},
      {"quote pairs are one character each", "&lsquo;x&rsquo; &ldquo;y&rdquo;",
       "\u2019x\u2019 \u201Cy\u201C"},
      {"dashes", "a&mdash;b&ndash;c", "a\u2014b\u2013c"},
      {"zero-width references drop", "a&zwj;b&shy;c&lrm;", "abc"},
      {"a reference space is only a separator", "&nbsp;a&emsp;", "a"},
  });
}

TEST(Preview, Tags) {
  expect_previews({
      {"two paragraphs", "<p>One</p><p>Two</p>", "One Two"},
      {"a tag inside a word separates", "bo<b>ld</b>", "bo ld"},
      {"< then a space stays", "a < b", "a < b"},
      {"< then a digit stays", "1 <2 and 3> 0", "1 <2 and 3> 0"},
      {"a comment before text", "<!-- note -->Hello", "Hello"},
      {"a comment ends at its first >", "<!-- a > b -->Hi", "b -->Hi"},
      {"a doctype", "<!DOCTYPE html>Hi", "Hi"},
      {"an address in angle brackets", "Write to <ann@example.com> today",
       "Write to today"},
      {"no > within 400 bytes", "<b " + std::string(400, 'x') + ">", "<b " + std::string(297, 'x')},
      {"a < inside keeps the first", "<a <b>c", "<a c"},
      {"only slashes", "<//>x", "<//>x"},
  });
}

TEST(Preview, WebLinks) {
  expect_previews({
      {"only a link gives its host", "https://user@www.example.com:8080/path?q=1#f",
       "www.example.com:8080"},
      {"a sentence ending in a link is no lone link", "See http://example.org/a).", "See)."},
      {"a bare link with closing brackets", "www.example.org/x)]}.", "www.example.org"},
      {"the host is cut to the limit", "https://example.com/", "exa", 3},
      {"a link in a sentence", "Read https://example.com/a?b=c now", "Read now"},
      {"a full stop after the link", "See http://example.com.", "See."},
      {"an unbalanced closing parenthesis stays", "(see https://example.com/a) now",
       "(see) now"},
      {"a balanced parenthesis goes with the link",
       "x https://en.wikipedia.org/wiki/A_(b) y", "x y"},
      {"a link glued to a word stays", "xhttps://a.com", "xhttps://a.com"},
      {"after a dot it stays", "a.www.b.com", "a.www.b.com"},
      {"after a slash it goes", "a/www.b.com c", "a/ c"},
      {"the link ends at a quote", "see http://a.com\"b\" too", "see\"b\" too"},
      {"too short to be a link", "www", "www"},
  });
}

TEST(Preview, Brackets) {
  expect_previews({
      {"a labelled link keeps its label", "Click [here](https://example.com) now",
       "Click here now"},
      {"a mail link", "[Ann](mailto:ann@example.com)", "Ann"},
      {"a numbered label", "See [the docs][2].", "See the docs."},
      {"a reference definition disappears", "Text\n[2]: https://example.com/docs\nMore",
       "Text More"},
      {"a definition with a line break", "A [12]:\n  www.example.com B", "A B"},
      {"an image placeholder", "Hi [cid:image001.png@01D] there", "Hi there"},
      {"an image placeholder in capitals", "[IMAGE: logo]Hi", "Hi"},
      {"a label with a reference", "[Tom &amp; Jerry](http://x.com)", "Tom & Jerry"},
      {"an empty label", "a [](http://x.com) b", "a b"},
      {"not a link target", "[x](ftp://y) z", "[x](ftp://y) z"},
      {"a line feed before ]", "[a\nb](http://x.com)", "[a b]()"},
      {"a mailto target too short", "[a](mailto)", "[a](mailto)"},
      {"plain brackets stay", "[1] and [note]", "[1] and [note]"},
      {"a placeholder with no ]", "[cid:x", "[cid:x"},
  });
}

TEST(Preview, InvisibleCharacters) {
  expect_previews({
      {"a joiner inside an emoji stays",
       "\U0001F468\u200D\U0001F469 ok", "\U0001F468\u200D\U0001F469 ok"},
      {"a variation selector after an emoji stays", "\u2764\uFE0F", "\u2764\uFE0F"},
      {"a joiner after ASCII drops", "a\u200Db", "ab"},
      {"a joiner at the start drops", "\u200D\uFE0Fx", "x"},
      {"a joiner after a joiner drops", "\U0001F468\u200D\u200D", "\U0001F468\u200D"},
      {"a byte-order mark anywhere drops", "\uFEFFa\uFEFFb", "ab"},
      {"soft hyphen and direction marks drop", "co\u00ADop \u202Ex\u2066", "coop x"},
      {"controls drop", "a\x01\x7F\u0085b", "a b"},
      {"invalid UTF-8 becomes a replacement", "a\xFF" "b", "a\uFFFDb"},
      {"in a lone link's host too", "http://a\xFF" "b/x", "a\uFFFDb"},
  });
}

TEST(Preview, Limit) {
  expect_previews({
      {"limit 0", "hello", "", 0},
      {"cut at the limit", "abcdef", "abc", 3},
      {"a pending space and the next character at the limit", "ab cd", "ab c", 3},
      {"characters, not bytes", "été été", "été", 3},
      {"a long text is cut", std::string(1000, 'x'), std::string(300, 'x')},
      {"a label is cut at the same limit", "[abcdef](http://x.com)ghi", "abc", 3},
  });
}

TEST(Preview, Pieces) {
  EXPECT_TRUE(web("HTTP://a"));
  EXPECT_TRUE(web("https://"));
  EXPECT_TRUE(web("WwW."));
  EXPECT_FALSE(web("http:/"));
  EXPECT_FALSE(web("ftp://a"));
  EXPECT_TRUE(word_start("a b", 0));
  EXPECT_TRUE(word_start("a b", 2));
  EXPECT_TRUE(word_start("(b", 1));
  EXPECT_FALSE(word_start("a-b", 2));
  EXPECT_FALSE(word_start("\u00E9b", 2));
  EXPECT_EQ(url_end("http://a.com/x, y"), 14u);
  EXPECT_EQ(url_end("http://a.com/(x))"), 16u);
  EXPECT_EQ(url_end("http://a.com/[x]]."), 16u);
  EXPECT_EQ(url_end(" x"), 0u);
  EXPECT_EQ(url_end("..."), 0u);
  EXPECT_EQ(only_url("https://a.com/x"), std::optional<std::string_view>("a.com"));
  EXPECT_EQ(only_url("https://a.com x"), std::nullopt);
  EXPECT_EQ(only_url("https:///x"), std::nullopt);
  EXPECT_EQ(only_url("mail me"), std::nullopt);
}

}  // namespace
}  // namespace orvel_store::text
