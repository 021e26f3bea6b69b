#include "orvel_mail/links.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace links = orvel_mail::links;
using links::Destinations;
using links::detail::Link;
using links::detail::Linkified;
using links::detail::linkify;
using V = std::vector<std::string>;

Destinations from_html(const std::string& html) { return links::destinations(html, "http://text.example/only"); }

TEST(LinkDestinations, AnchorsOfAnHtmlBody) {
  struct Case {
    const char* name;
    std::string html;
    V want;
  };
  const std::string long_tail(8192 - std::string("https://example.org/").size(), 'a');
  const Case cases[] = {
      {"one address three times", R"(<a href="https://example.org/x">a</a><a href=" https://example.org/x ">b</a>)"
                                  R"(<map><area href="https://example.org/x"></map>)",
       V{"https://example.org/x"}},
      {"scheme as written", R"(<a href="HTTPS://Example.org/X">x</a>)", V{"HTTPS://Example.org/X"}},
      {"mail and web", R"(<a href="mailto:ann@example.org">x</a><a href=http://example.org>y</a>)",
       V{"mailto:ann@example.org", "http://example.org"}},
      {"other schemes and controls",
       "<a href=\"javascript:alert(1)\"><a href=\"ftp://example.org\"><a href=\"https://exa\tmple.org\">"
       "<a href=\"/relative\"><a>",
       V{}},
      {"first href only", R"(<a href="https://one.example" href="https://two.example">)", V{"https://one.example"}},
      {"references decoded", R"(<a href="https://example.org/?a=1&amp;b=2">)", V{"https://example.org/?a=1&b=2"}},
      {"redirects unwrapped",
       R"(<a href="https://www.google.com/url?q=https%3A%2F%2Fdest.example%2Fp&sa=D">)"
       R"(<a href="https://slack-redir.net/link?url=https%3A%2F%2Fdest.example%2Fp">)",
       V{"https://dest.example/p"}},
      {"a redirect without its destination stays", R"(<a href="https://www.google.com/url?q=">)",
       V{"https://www.google.com/url?q="}},
      {"no anchors in raw text", "<title><a href=https://t.example></title><textarea><a href=https://x.example>"
                                 "</textarea><script><a href=https://s.example></script><a href=https://y.example>"
                                 "<plaintext></plaintext><a href=https://z.example>",
       V{"https://y.example"}},
      {"exactly the longest", "<a href=\"https://example.org/" + long_tail + "\">",
       V{"https://example.org/" + long_tail}},
      {"one byte too long", "<a href=\"https://example.org/" + long_tail + "a\">", V{}},
  };
  for (const auto& c : cases) {
    const auto d = from_html(c.html);
    EXPECT_EQ(d.list, c.want) << c.name;
    EXPECT_FALSE(d.truncated) << c.name;
  }
}

TEST(LinkDestinations, AtMost200) {
  auto anchors = [](int from, int to) {
    std::string html;
    for (int i = from; i < to; ++i) html += "<a href=\"https://example.org/" + std::to_string(i) + "\">";
    return html;
  };
  const auto many = from_html(anchors(0, 250));
  ASSERT_EQ(many.list.size(), 200u);
  EXPECT_EQ(many.list.back(), "https://example.org/199");
  EXPECT_TRUE(many.truncated);
  const auto exact = from_html(anchors(0, 200));
  EXPECT_EQ(exact.list.size(), 200u);
  EXPECT_FALSE(exact.truncated);
  const auto repeat = from_html(anchors(0, 200) + anchors(5, 6));
  EXPECT_EQ(repeat.list.size(), 200u);
  EXPECT_FALSE(repeat.truncated);
}

TEST(LinkDestinations, PlainTextWhenThereIsNoHtml) {
  EXPECT_EQ(links::destinations(std::nullopt, "See www.example.org. Or mail ann@example.org <mailto:ann@example.org>")
                .list,
            (V{"https://www.example.org", "mailto:ann@example.org"}));
  EXPECT_EQ(links::destinations("<p>no links</p>", "https://example.org").list, V{});
}

TEST(Linkify, WebAndMailAddresses) {
  struct Case {
    const char* in;
    Linkified want;
  };
  const Case cases[] = {
      {"see www.example.org.", {"see www.example.org.", {Link{4, 19, "https://www.example.org"}}}},
      {"x http://example.org/a(b)) y", {"x http://example.org/a(b)) y", {Link{2, 25, "http://example.org/a(b)"}}}},
      {"http://example.org/[a].", {"http://example.org/[a].", {Link{0, 22, "http://example.org/[a]"}}}},
      {"xhttp://example.org", {"xhttp://example.org", {}}},
      {"\"http://example.org\"", {"\"http://example.org\"", {Link{1, 19, "http://example.org"}}}},
      {"(https://example.org)", {"(https://example.org)", {Link{1, 20, "https://example.org"}}}},
      {"http://a", {"http://a", {}}},
      {"HTTP://example.org", {"HTTP://example.org", {}}},
      {"ann@example.org...", {"ann@example.org...", {Link{0, 15, "mailto:ann@example.org"}}}},
      {"@example.org", {"@example.org", {}}},
      {"x @example.org", {"x @example.org", {}}},
      {"ann@localhost", {"ann@localhost", {}}},
      {"ann@.example.org", {"ann@.example.org", {}}},
      {"http://example.org/a@b.example", {"http://example.org/a@b.example", {Link{0, 30, "http://example.org/a@b.example"}}}},
      {"a < b > c", {"a < b > c", {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(linkify(c.in), c.want) << c.in;
}

TEST(Linkify, AngleForms) {
  const std::string docs = "http://example.org/docs";
  struct Case {
    const char* name;
    std::string in;
    Linkified want;
  };
  const Case cases[] = {
      {"label", "Docs <" + docs + ">", {"Docs", {Link{0, 4, docs}}}},
      {"glued: no label", "Docs<" + docs + ">", {"Docs" + docs, {Link{4, 27, docs}}}},
      {"label on the line before", "Docs\n<" + docs + ">", {"Docs", {Link{0, 4, docs}}}},
      {"an empty line between", "Docs\n\n<" + docs + ">", {"Docs\n\n" + docs, {Link{6, 29, docs}}}},
      {"four words", "Read the full report <" + docs + ">", {"Read the full report", {Link{0, 20, docs}}}},
      {"two words", "Go to <" + docs + ">", {"Go to", {Link{0, 5, docs}}}},
      {"three words ending in to", "Please go to <" + docs + ">",
       {"Please go to " + docs, {Link{13, 36, docs}}}},
      {"ends in a colon", "Here: <" + docs + ">", {"Here: " + docs, {Link{6, 29, docs}}}},
      {"after a sentence", "Thanks. The docs <" + docs + ">", {"Thanks. The docs", {Link{8, 16, docs}}}},
      {"joined by and", "Docs <http://a.example/d> and Help <http://a.example/h>",
       {"Docs and Help", {Link{0, 4, "http://a.example/d"}, Link{9, 13, "http://a.example/h"}}}},
      {"mail address twice", "Write to ann@example.org <mailto:ann@example.org>",
       {"Write to ann@example.org", {Link{9, 24, "mailto:ann@example.org"}}}},
      {"mail address with a label", "Ann Lee <mailto:ann@example.org>",
       {"Ann Lee", {Link{0, 7, "mailto:ann@example.org"}}}},
      {"mail address alone", "<mailto:ann@example.org>", {"ann@example.org", {Link{0, 15, "mailto:ann@example.org"}}}},
      {"telephone", "Call 555 1234 <tel:5551234>", {"Call 555 1234", {}}},
      {"telephone escaped", "Call 555 1234 <+1%20555%201234>", {"Call 555 1234", {}}},
      {"telephone without a number before", "Call us <tel:5551234>", {"Call us <tel:5551234>", {}}},
      {"no closing bracket", "Docs <" + docs, {"Docs <" + docs, {Link{6, 29, docs}}}},
      {"a line break inside", "Docs <http://example.org\n/x>", {"Docs <http://example.org\n/x>",
                                                                 {Link{6, 24, "http://example.org"}}}},
      {"blanks inside the brackets", "Docs < " + docs + " >", {"Docs", {Link{0, 4, docs}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(linkify(c.in), c.want) << c.name;
}

TEST(Linkify, LabelRules) {
  using links::detail::angle_label_range;
  using links::detail::Label;
  struct Case {
    const char* display;
    std::optional<Label> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"word", std::nullopt},
      {"a word ", Label{0, 6, 6}},
      {"(see [the] report ", Label{6, 17, 17}},
      {"(see the report ", Label{1, 15, 15}},
      {"x | Menu ", Label{4, 8, 8}},
      {"x — Menu ", Label{6, 10, 10}},
      {"x - Menu ", Label{4, 8, 8}},
      {"--- ", std::nullopt},
      {"see http://a.example ", std::nullopt},
      {"one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen ", std::nullopt},
      {"Visit us at ", std::nullopt},
      {"Join us, now! ", std::nullopt},
      {"Join us for (Sunday) ", Label{13, 20, 20}},
      {"Sign up here ", Label{0, 12, 12}},
      {"label \t\n", Label{0, 5, 5}},
      {" \n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(angle_label_range(c.display, {}), c.want) << c.display;
  // A word before the last link is not part of the label.
  EXPECT_EQ(angle_label_range("Docs and more ", {Link{0, 4, "x"}}), (Label{9, 13, 13}));
  EXPECT_EQ(angle_label_range("Docs ", {Link{0, 4, "x"}}), std::nullopt);
}

}  // namespace
