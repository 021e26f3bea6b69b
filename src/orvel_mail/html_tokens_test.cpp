#include "orvel_mail/html_tokens.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel_mail::html_tokens {
namespace {

// Writes each token as one line (each run of characters by itself): "<name a=v ...>", "</name>", "#text".
// `style` answers raw text and `script` script data, as the body scanner
// does; `title` RCDATA and `plaintext` plain text.
struct Recorder : Sink {
  std::vector<std::string> tokens;
  Next tag(const Tag& t) override {
    std::string line = t.end ? "</" + t.name : "<" + t.name;
    for (const auto& a : t.attributes) line += " " + a.name + "=" + a.value;
    line += t.self_closing ? "/>" : ">";
    tokens.push_back(line);
    if (t.end) return Next::Continue;
    if (t.name == "style") return Next::RawText;
    if (t.name == "script") return Next::ScriptData;
    if (t.name == "title") return Next::RcData;
    if (t.name == "plaintext") return Next::PlainText;
    return Next::Continue;
  }
  void characters(std::string_view run) override {
    tokens.push_back("#" + std::string(run));
  }
};

std::vector<std::string> tokens_of(std::string_view html) {
  Recorder r;
  tokenize(html, r);
  return r.tokens;
}

TEST(HtmlTokens, ReadsTagsAttributesAndText) {
  struct Case {
    std::string name;
    std::string html;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"tag names and attribute names in lower case", "<IMG SRC=\"a\" Alt='b' w=3>x",
       {"<img src=a alt=b w=3>", "#x"}},
      {"a repeated attribute keeps its first value", "<img src=a src=b>", {"<img src=a>"}},
      {"value-less and self-closing", "<br clear/><input disabled>", {"<br clear=/>", "<input disabled=>"}},
      {"attribute after a quoted value without space", "<a x=\"1\"y=2>", {"<a x=1 y=2>"}},
      {"line breaks become line feeds", "<a t=\"1\r\n2\r3\">", {"<a t=1\n2\n3>"}},
      {"NUL in a value", std::string("<a t=\"a\0b\">", 11), {"<a t=a\uFFFDb>"}},
      {"named, numeric and legacy references", "<a t=\"&amp;&#x41;&#66;&eacute;&copy\">",
       {"<a t=&AB\u00E9\u00A9>"}},
      {"a legacy reference before a letter stays in a value", "<a href=\"?x=1&copy=2&notit\">",
       {"<a href=?x=1&copy=2&notit>"}},
      {"the same in text is decoded", "&notit; &amp", {"#\u00ACit; &"}},
      {"numeric references that name no character", "<a t=\"&#0;&#x110000;&#xD800;&#x80;&#;&#xz\">",
       {"<a t=\uFFFD\uFFFD\uFFFD\u20AC&#;&#xz>"}},
      {"an unknown reference stays", "<a t=\"&bogus;\">", {"<a t=&bogus;>"}},
      {"a lone < is text", "a <3 b", {"#a ", "#<", "#3 b"}},
      {"an empty end tag is nothing", "a</>b", {"#a", "#b"}},
      {"comments are nothing", "<!-- <img src=x> -->a<!---->b<!-->c<!--->d<!-- x --!>e", {"#a", "#b", "#c", "#d", "#e"}},
      {"an unclosed comment runs to the end", "a<!-- <img src=x>", {"#a"}},
      {"a doctype ends at its first >", "<!DOCTYPE html PUBLIC \"a>b\">c", {"#b\">c"}},
      {"processing instruction and bogus end tag", "<?xml x?>a</3 b>c", {"#a", "#c"}},
      {"a tag cut off at the end is dropped", "a<img src=\"x", {"#a"}},
      {"a leading byte-order mark is dropped", "\xEF\xBB\xBF<p>", {"<p>"}},
      {"style content is raw text", "<style>a<b>&amp;</style >c", {"<style>", "#a", "#<b>&amp;", "</style>", "#c"}},
      {"only the right end tag ends raw text", "<style></styles></STYLE>", {"<style>", "#</styles>", "</style>"}},
      {"raw text runs to the end", "<style>a</style", {"<style>", "#a", "#</style"}},
      {"RCDATA decodes references and holds no tags", "<title>a&amp;<b>&lt;</title>c",
       {"<title>", "#a&", "#<b><", "</title>", "#c"}},
      {"plain text runs to the end", "<plaintext>a</plaintext><b>&amp;", {"<plaintext>", "#a</plaintext><b>&amp;"}},
      {"script data", "<script>if (a<b) x='</p>'</script><i>", {"<script>", "#if (a<b) x='</p>'", "</script>", "<i>"}},
      {"a script end tag inside an escaped script inside a comment does not end it",
       "<script><!--<script>x</script>y--></script><i>",
       {"<script>", "#<!--<script>x</script>y-->", "</script>", "<i>"}},
      {"an escaped script still ends at its end tag", "<script><!--x</script><i>",
       {"<script>", "#<!--x", "</script>", "<i>"}},
      {"after --> the end tag ends it again", "<script><!--<script>--></script><i>",
       {"<script>", "#<!--<script>-->", "</script>", "<i>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokens_of(c.html), c.tokens);
  }
}

// Tags of many attributes and texts of many comments, the shapes whose cost
// once grew with the square of their size, keep their tokens.
TEST(HtmlTokens, ManyAttributesAndManyCommentsKeepTheirTokens) {
  constexpr int kNames = 20000;
  std::string html = "<p";
  std::string want = "<p";
  for (int k = 0; k < kNames; ++k) {
    html += " a" + std::to_string(k);
    want += " a" + std::to_string(k) + "=";
  }
  // Repeats in every form of attribute, each after thousands of others,
  // keep the first value; a new name at the end is still taken.
  html += " a5=x A7 a19999=\"y\" a0='z' b=1>";
  want += " b=1>";
  EXPECT_EQ(tokens_of(html), std::vector<std::string>{want});

  std::string text;
  std::vector<std::string> tokens;
  for (int k = 0; k < kNames; ++k) {
    text += "<!--" + std::to_string(k) + "-->" + std::to_string(k);
    tokens.push_back("#" + std::to_string(k));
  }
  // Whichever end comes first ends a comment.
  text += "<!-- a --!> b -->c<!-- d --> e --!>f";
  tokens.insert(tokens.end(), {"# b -->c", "# e --!>f"});
  EXPECT_EQ(tokens_of(text), tokens);
}

}  // namespace
}  // namespace orvel_mail::html_tokens
