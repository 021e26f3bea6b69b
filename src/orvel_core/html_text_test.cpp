#include "orvel_core/html_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel_core::html_text {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

TEST(HtmlToText, Blocks) {
  std::vector<Case> cases = {
      {"empty", "", ""},
      {"only tags", "<html><body><div></div></body></html>", ""},
      {"only breaks", "<br><br><p></p>", ""},
      {"plain text collapses to one line", "  one\ttwo\n\nthree\r\n  four  ", "one two three four"},
      {"paragraphs", "<p>One</p><p>Two</p>", "One\n\nTwo"},
      {"breaks", "a<br>b<br><br><br>c", "a\nb\n\nc"},
      {"self-closing and closing br", "a<br/>b</br>c", "a\nb\nc"},
      {"list", "<ul><li>One</li><li>Two</li></ul>after", "\u2022 One\n\u2022 Two\n\nafter"},
      {"list items without closing tags", "x<ol><li>a<li>b</ol>", "x\n\u2022 a\n\u2022 b"},
      {"table row", "<tr><td>A</td><td>B</td></tr>", "A B"},
      {"table rows and header cells", "<table><tr><th>H</th></tr><tr><td>v</td></tr></table>z",
       "H\nv\n\nz"},
      {"heading opens with no break", "Intro<h1>Title</h1>Text", "IntroTitle\n\nText"},
      {"division and quote", "<div>a</div><blockquote>b</blockquote>c", "a\nb\nc"},
      {"upper-case tags", "A<BR>B", "A\nB"},
      {"mixed-case closing tag", "<P>x</P >y", "x\n\ny"},
      {"unknown tags do nothing", "a<span>b</span><b>c</b>", "abc"},
      {"opening p adds no break", "a<p>b", "ab"},
      {"leading slashes are passed over", "a<//p>b", "a\n\nb"},
      {"a name is letters and digits only", "a<h1x>b</h1-x>c", "ab\n\nc"},
      {"never more than one blank line", "a</p></p></p><br><br>b", "a\n\nb"},
      {"whitespace at line ends goes", "a  </div>  b  ", "a\nb"},
      {"unicode white space collapses", "a\u00A0\u2003b\u3000", "a b"},
      {"a decoded line feed breaks the line", "a&#10;b", "a\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html_to_text(c.in), c.want);
  }
}

TEST(HtmlToText, SkippedContentAndOddTags) {
  std::vector<Case> cases = {
      {"head and title", "<head><title>T</title></head>Body", "Body"},
      {"style", "<style>p{x}</style>Hi", "Hi"},
      {"script", "<script>if (a > b) x();</script>Hi", "Hi"},
      // The tag stripper reads "<b) x();</script>" as one tag.
      {"a less-than in a script hides its closing tag", "<script>if (a<b) x();</script>Hi", ""},
      {"self-closing script skips nothing", "<script src=x/>Hi", "Hi"},
      {"tags inside a skipped element are ignored", "<style><p>no</p></style>yes", "yes"},
      {"only the skipped element's closing tag ends it", "<title>a</style>b</title>c", "c"},
      {"upper-case skipped element", "<SCRIPT>x</Script>y", "y"},
      {"a skipped element never closed drops the rest", "a<script>var x = 1;", "a"},
      {"json-ld block", "<script type=\"application/ld+json\">{\"@type\":\"X\"}</script>Mail",
       "Mail"},
      {"comment", "a<!-- hidden -->b", "ab"},
      {"a greater-than inside a comment ends it", "a<!-- x > y -->b", "a y -->b"},
      {"declaration", "<!DOCTYPE html>x", "x"},
      {"a lone less-than drops the rest", "a < b", "a"},
      {"a greater-than in a quoted attribute ends the tag", "<a title=\"x>y\">z</a>", "y\">z"},
      {"text after a stray less-than with a later tag", "1 < 2 <b>bold</b>", "1 bold"},
      {"stray greater-than is text", "a > b", "a > b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html_to_text(c.in), c.want);
  }
}

TEST(HtmlToText, References) {
  std::vector<Case> cases = {
      {"named and numeric", "&lt;b&gt; &amp;amp; &#65;&#x42;&#x1F600; &nbsp;x",
       "<b> &amp; AB\U0001F600 x"},
      {"unknown and invalid keep their text", "&unknown; &#xD800; &#; AT&T",
       "&unknown; &#xD800; &#; AT&T"},
      {"no semicolon within 10 bytes", "5 &lt 6", "5 &lt 6"},
      {"semicolon exactly 10 bytes after", "&#x010FFFF;", "\U0010FFFF"},
      {"semicolon 11 bytes after", "&#x0010FFFF;", "&#x0010FFFF;"},
      {"every named reference",
       "&quot;&apos;&times;&pound;&mdash;&ndash;&rsquo;&lsquo;&rdquo;&ldquo;&middot;&hellip;",
       "\"'\u00D7\u00A3\u2014\u2013\u2019\u2018\u201D\u201C\u00B7\u2026"},
      {"names are case-sensitive", "&LT; &Amp;", "&LT; &Amp;"},
      {"upper-case X", "&#X41;", "A"},
      {"a leading plus", "&#+65;&#x+42;", "AB"},
      {"two pluses", "&#++65;", "&#++65;"},
      {"a minus", "&#-65;", "&#-65;"},
      {"hex without digits", "&#x;", "&#x;"},
      {"hex digits after a decimal mark", "&#4a;", "&#4a;"},
      {"above the last code point", "&#x110000;", "&#x110000;"},
      {"beyond 32 bits", "&#x100000041;", "&#x100000041;"},
      {"ampersand before a reference", "&&amp;", "&&"},
      {"references in attributes are not text", "<a href=\"?a&amp;b\">x</a>", "x"},
      {"nbsp is a plain space that collapses", "a&nbsp;&nbsp;b", "a b"},
      {"a reference split by a tag is text", "&am<b>p;", "&amp;"},
      {"a skipped element hides references", "<title>&amp;</title>&amp;", "&"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html_to_text(c.in), c.want);
  }
}

TEST(HtmlToText, InvalidUtf8IsCarriedThrough) {
  EXPECT_EQ(html_to_text("a\xff b\xc3"), "a\xff b\xc3");
}

TEST(PushText, FlattensAndDecodes) {
  std::vector<Case> cases = {
      {"tabs and line breaks", "a\tb\nc\rd", "a b c d"},
      {"other characters stay", "a\u00A0b\vc", "a\u00A0b\vc"},
      {"decoded tab stays", "&#9;", "\t"},
      {"trailing ampersand", "a&", "a&"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "x";
    push_text(out, c.in);
    EXPECT_EQ(out, "x" + c.want);
  }
}

TEST(PushText, AmpersandsWithoutSemicolons) {
  std::string run;
  for (int i = 0; i < 20000; ++i) run += "&amp";
  std::string spaced;
  for (int i = 0; i < 2000; ++i) spaced += "& amp ";
  std::vector<Case> cases = {
      {"a long run stays as it is", run, run},
      {"only the last one is closed", run + ";", run.substr(4) + "&"},
      {"ampersands among spaces", spaced, spaced},
      {"a name of nine bytes", "&#00000065;", "A"},
      {"a name of ten bytes is text", "&#000000065;", "&#000000065;"},
      {"a far semicolon closes nothing", "&amp" + std::string(20, 'x') + ";", "&amp" + std::string(20, 'x') + ";"},
      {"the first semicolon counts", "&lt;gt;", "<gt;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    push_text(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(EndLines, AddsOnlyWhatIsMissing) {
  struct LineCase {
    const char* name;
    std::string out;
    std::size_t n;
    std::string want;
  };
  std::vector<LineCase> cases = {
      {"empty stays empty", "", 2, ""},
      {"only spaces become empty", " \t ", 1, ""},
      {"one", "a", 1, "a\n"},
      {"two", "a", 2, "a\n\n"},
      {"already one of two", "a\n", 2, "a\n\n"},
      {"already more", "a\n\n\n", 2, "a\n\n\n"},
      {"trailing spaces and tabs go first", "a \t", 1, "a\n"},
      {"spaces before line feeds stay", "a \n", 1, "a \n"},
      {"other whitespace stays", "a\u00A0", 1, "a\u00A0\n"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    end_lines(c.out, c.n);
    EXPECT_EQ(c.out, c.want);
  }
}

}  // namespace
}  // namespace orvel_core::html_text
