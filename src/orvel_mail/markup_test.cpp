#include "orvel_mail/markup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel_mail::markup {
namespace {

const std::string kLd = "<script type=\"application/ld+json\">{\"@context\":\"http://schema.org\"}</script>";

MicroValue text(const char* t) { return MicroValue{MicroValue::Text{t}}; }
MicroValue item(std::size_t i) { return MicroValue{MicroValue::Item{i}}; }

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Markup, JsonLdTexts) {
  const std::string body = "{\"@context\":\"http://schema.org\"}";
  struct Case {
    const char* name;
    std::string html;
    std::size_t texts;
  };
  const std::vector<Case> cases = {
      {"one script", kLd, 1},
      {"upper-case media type", "<script type=\"APPLICATION/LD+JSON\">" + body + "</script>", 1},
      {"another script language", "<script type=\"text/javascript\">" + body + "</script>", 0},
      {"nine scripts give eight", repeat(kLd, 9), 8},
      {"70000 bytes give none",
       "<script type=\"application/ld+json\">" + std::string(70000, ' ') + body + "</script>", 0},
      {"without an end tag", "<script type=\"application/ld+json\">" + body, 0},
      {"inside a blockquote", "<blockquote>" + kLd + "</blockquote>", 0},
      {"inside a Gmail quote", "<div class=\"x gmail_quote\">" + kLd + "</div>", 0},
      {"after the quote ends", "<blockquote><p>old</p></blockquote>" + kLd, 1},
      {"after a reply separator", "<div id=\"divRplyFwdMsg\"></div><p>x</p>" + kLd, 0},
      {"no vocabulary name", "<script type=\"application/ld+json\">{\"@type\":\"Order\"}</script>", 0},
      {"over 8 MiB", kLd + std::string(8388609 - kLd.size(), ' '), 0},
      {"exactly 8 MiB", kLd + std::string(8388608 - kLd.size(), ' '), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Markup m = extract(c.html);
    EXPECT_EQ(m.json.size(), c.texts);
    if (!m.json.empty()) {
      EXPECT_EQ(m.json[0], body);
    }
  }
}

TEST(Markup, MicrodataItems) {
  const std::string ns = "<meta content=\"schema.org\">";
  struct Case {
    const char* name;
    std::string html;
    std::vector<MicroItem> want;
  };
  const std::vector<Case> cases = {
      {"four types kept",
       ns + "<div itemscope itemtype=\"a b c d e f\"></div>",
       {{{"a", "b", "c", "d"}, {}, true}}},
      {"text collapses",
       ns + "<div itemscope><span itemprop=\"name\">Red\n<b>Chair</b></span></div>",
       {{{}, {{"name", text("Red Chair")}}, true}}},
      {"text without space", ns + "<div itemscope><span itemprop=\"name\">Red<b>Chair</b></span></div>",
       {{{}, {{"name", text("RedChair")}}, true}}},
      {"href or text of a link",
       ns + "<div itemscope><a itemprop=\"url\" href=\"https://x.example/\">x</a><a itemprop=\"url\">  y </a></div>",
       {{{}, {{"url", text("https://x.example/")}, {"url", text("y")}}, true}}},
      {"meta without content", ns + "<div itemscope><meta itemprop=\"name\"></div>", {{{}, {}, true}}},
      {"nested item",
       ns + "<div itemscope itemtype=\"T\"><div itemprop=\"offer\" itemscope itemtype=\"U\"></div></div>",
       {{{"T"}, {{"offer", item(1)}}, true}, {{"U"}, {}, false}}},
      {"itemprop outside any item", ns + "<div itemprop=\"x\" itemscope></div>", {{{}, {}, true}}},
      {"a paragraph closed by its div",
       ns + "<div itemscope><div><p itemprop=\"name\">Open</div><b>no</b></div>",
       {{{}, {{"name", text("Open")}}, true}}},
      {"nested property completes first",
       ns + "<div itemscope><div itemprop=\"a\">x <span itemprop=\"b\">y</span></div></div>",
       {{{}, {{"b", text("y")}, {"a", text("x y")}}, true}}},
      {"no item in a quote", ns + "<blockquote><div itemscope></div></blockquote>", {}},
      {"a title's text with its references decoded, no tags in it",
       ns + "<div itemscope><span itemprop=\"name\"><title>A &amp; <b>B</b></title></span></div>",
       {{{}, {{"name", text("A & <b>B</b>")}}, true}}},
      {"plain text to the end",
       ns + "<div itemscope><span itemprop=\"name\">x<plaintext></plaintext><i itemscope></i>",
       {{{}, {{"name", text("x</plaintext><i itemscope></i>")}}, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract(c.html).items, c.want);
  }

  // The 65th item opens none; its property goes to the nearest item that exists.
  std::string many = ns;
  for (int i = 0; i < 64; ++i) many += "<i itemscope></i>";
  many += "<div itemscope><span itemprop=\"p\">v</span></div>";
  const Markup m = extract("<div itemscope>" + many + "</div>");
  ASSERT_EQ(m.items.size(), 64u);
  EXPECT_EQ(m.items[0].props, (std::vector<std::pair<std::string, MicroValue>>{{"p", text("v")}}));
}

TEST(Markup, UnescapeAndVocabulary) {
  EXPECT_EQ(unescape("{&quot;a&quot;:&#34;&#x42;&amp;&lt&bogus;}"), "{\"a\":\"B&<&bogus;}");
  EXPECT_EQ(unescape("plain"), "plain");
  EXPECT_TRUE(mentions_schema("see https://SCHEMA.org/Order"));
  EXPECT_FALSE(mentions_schema("schema-org"));
}

}  // namespace
}  // namespace orvel_mail::markup
