#include "orvel_mail/html_body.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvel_mail::html_body {
namespace {

std::string decoded(std::string_view bytes, std::optional<std::string_view> declared) {
  return gmail_decode(std::as_bytes(std::span(bytes.data(), bytes.size())), declared);
}

std::string plain_decoded(std::string_view bytes, std::optional<std::string_view> declared) {
  return decode(std::as_bytes(std::span(bytes.data(), bytes.size())), declared);
}

TEST(HtmlBodyRaster, TakesOnlyTheListedTypes) {
  EXPECT_TRUE(raster("image/jpeg"));
  EXPECT_TRUE(raster("image/avif"));
  EXPECT_FALSE(raster("image/jpg"));
  EXPECT_FALSE(raster("IMAGE/PNG"));
  EXPECT_FALSE(raster("image/svg+xml"));
  EXPECT_FALSE(raster("image/png; name=a"));
}

TEST(HtmlBodyCid, NormalisesContentIds) {
  EXPECT_EQ(cid("  <<image001>>  "), std::optional<std::string>("image001"));
  EXPECT_EQ(cid("<>"), std::nullopt);
  EXPECT_EQ(cid("   "), std::nullopt);
  EXPECT_EQ(cid("< image001 >"), std::nullopt);
  EXPECT_EQ(cid(std::string(256, 'a')), std::optional<std::string>(std::string(256, 'a')));
  EXPECT_EQ(cid(std::string(257, 'a')), std::nullopt);
  EXPECT_EQ(cid("Logo@X"), std::optional<std::string>("Logo@X"));
}

TEST(HtmlBodyCharset, ReadsTheCharsetParameter) {
  EXPECT_EQ(charset("text/html; Charset=\"UTF-8\""), std::optional<std::string>("UTF-8"));
  EXPECT_EQ(charset("text/plain; format=flowed; charset='iso-8859-1'"), std::optional<std::string>("iso-8859-1"));
  EXPECT_EQ(charset("charset=utf-8"), std::nullopt);
  EXPECT_EQ(charset("text/html; charset="), std::optional<std::string>(""));
  EXPECT_EQ(charset("text/html; charset=" + std::string(100, 'x')), std::optional<std::string>(std::string(80, 'x')));
}

TEST(HtmlBodyDecode, PrefersUtf8AndFallsBackToTheDeclaredCharset) {
  EXPECT_EQ(decoded("plain", std::nullopt), "plain");
  EXPECT_EQ(decoded("caf\xC3\xA9", "iso-8859-1"), "caf\xC3\xA9");
  EXPECT_EQ(decoded("caf\xE9", "iso-8859-1"), "caf\xC3\xA9");
  EXPECT_EQ(decoded("caf\xE9", std::nullopt), "caf\xC3\xA9");  // windows-1252
  EXPECT_EQ(decoded("\xEF\xBB\xBFok", "iso-8859-1"), "ok");
  EXPECT_EQ(decoded(std::string("\xFF\xFEh\0i\0", 6), std::nullopt), "hi");
}

TEST(HtmlBodyReferences, FindsCidUrls) {
  EXPECT_EQ(references("<img src=\"cid:Logo%20A\">"), std::set<std::string>{});
  EXPECT_EQ(references("<img srcset=\"cid:a 1x, cid:b 2x\">"), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(references("<td style=\"background:url( 'cid:bg' )\">"), std::set<std::string>{"bg"});
  EXPECT_EQ(references("<img src=\"https://x.example/a.png\">"), std::set<std::string>{});
  EXPECT_EQ(references("<table background=CID:back>"), std::set<std::string>{"back"});
  EXPECT_EQ(references("<style>p{background:url(cid:in)}</style><p>url(cid:out)</p>"),
            std::set<std::string>{"in"});
  std::string many;
  for (int i = 0; i < 200; ++i) many += "<img src=cid:i" + std::to_string(1000 + i) + ">";
  auto refs = references(many);
  EXPECT_EQ(refs.size(), 128u);
  EXPECT_TRUE(refs.count("i1000"));
  EXPECT_FALSE(refs.count("i1199"));
}


TEST(HtmlBodyCid, RefusesWhiteSpaceAndControlsInside) {
  struct Case {
    std::string name;
    std::string value;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {"no-break space around is trimmed", "\u00A0<a@b>\u00A0", "a@b"},
      {"no-break space inside", "a\u00A0b", std::nullopt},
      {"C1 control inside", "a\u0085b", std::nullopt},
      {"DEL inside", "a\x7F" "b", std::nullopt},
      {"ideographic space inside", "a\u3000b", std::nullopt},
      {"letters keep their case", "<Image001@Example.COM>", "Image001@Example.COM"},
      {"only brackets", "<<>>", std::nullopt},
      {"brackets inside stay", "a<b>c", "a<b>c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cid(c.value), c.id);
  }
}

TEST(HtmlBodyDecode, MarkThenDeclaredThenMetaThenUtf8ThenWindows1252) {
  const std::string filler(2100, ' ');
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> declared;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"UTF-8 mark outranks the declared charset", "\xEF\xBB\xBF" "caf\xC3\xA9", "iso-8859-1", "caf\u00E9"},
      {"UTF-16LE mark", std::string("\xFF\xFE" "h\0i\0", 6), "windows-1251", "hi"},
      {"UTF-16BE mark", std::string("\xFE\xFF\0h\0i", 6), std::nullopt, "hi"},
      {"declared charset", "\xCF\xF0\xE8", "windows-1251", "\u041F\u0440\u0438"},
      {"declared label in any case with white space", "\xCF\xF0\xE8", " Windows-1251 ", "\u041F\u0440\u0438"},
      {"latin1 is windows-1252", "\x80", "latin1", "\u20AC"},
      {"declared charset outranks meta", "<meta charset=koi8-r>\xE9", "iso-8859-1", "<meta charset=koi8-r>\u00E9"},
      {"unknown label falls through to meta", "<meta charset=\"windows-1251\"><p>\xCF\xF0\xE8", "x-unknown",
       "<meta charset=\"windows-1251\"><p>\u041F\u0440\u0438"},
      {"meta content names the charset", "<meta http-equiv=Content-Type content=\"text/html; charset=koi8-r\">\xF0",
       std::nullopt, "<meta http-equiv=Content-Type content=\"text/html; charset=koi8-r\">\u041F"},
      {"meta past 2048 bytes is not seen, valid UTF-8", filler + "<meta charset=windows-1251>\xC3\xA9", std::nullopt,
       filler + "<meta charset=windows-1251>\u00E9"},
      {"meta past 2048 bytes is not seen, else windows-1252", filler + "<meta charset=windows-1251>\xE9",
       std::nullopt, filler + "<meta charset=windows-1251>\u00E9"},
      {"meta naming no encoding", "<meta charset=bogus>\xE9", std::nullopt, "<meta charset=bogus>\u00E9"},
      {"meta inside a comment is not seen", "<!-- <meta charset=windows-1251> -->\xCF", std::nullopt,
       "<!-- <meta charset=windows-1251> -->\u00CF"},
      {"meta naming UTF-16 reads as UTF-8", "<meta charset=utf-16>\xC3\xA9", std::nullopt,
       "<meta charset=utf-16>\u00E9"},
      {"replacement label", "\x1B$)C\x0E", "iso-2022-kr", "\uFFFD"},
      {"nothing declared, valid UTF-8", "caf\xC3\xA9", std::nullopt, "caf\u00E9"},
      {"nothing declared, not UTF-8", "caf\xE9\x80", std::nullopt, "caf\u00E9\u20AC"},
      {"empty", "", "utf-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plain_decoded(c.bytes, c.declared), c.text);
  }
}

TEST(HtmlBodyGmailDecode, TakesValidUtf8AsItIs) {
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> declared;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"valid UTF-8 with latin-1 declared", "caf\xC3\xA9", "iso-8859-1", "caf\u00E9"},
      {"latin-1 bytes with latin-1 declared", "caf\xE9", "iso-8859-1", "caf\u00E9"},
      {"not UTF-8, declared windows-1251", "\xE9", "windows-1251", "\u0439"},
      {"seven-bit ISO-2022-JP is still decoded", "\x1B$B$3$s\x1B(B", "iso-2022-jp", "\u3053\u3093"},
      {"a mark still decides", std::string("\xFF\xFE" "a\0", 4), "utf-8", "a"},
      {"a meta element still counts for seven-bit bodies", "<meta charset=utf-16>ok", std::nullopt,
       "<meta charset=utf-16>ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decoded(c.bytes, c.declared), c.text);
  }
}

TEST(HtmlBodyScan, TheMetaCharsetRules) {
  struct Case {
    std::string name;
    std::string html;
    std::optional<std::string> charset;
  };
  const std::vector<Case> cases = {
      {"none", "<p>hi</p>", std::nullopt},
      {"the last charset attribute wins", "<meta charset=a><meta charset=b>", "b"},
      {"charset before content wins", "<meta charset=a><meta http-equiv=content-type content=\"text/html; charset=b\">",
       "a"},
      {"charset after content replaces it", "<meta content=\"text/html; charset=b\"><meta charset=a>", "a"},
      {"any meta with content counts", "<meta name=x content=\"text/html; charset=b\">", "b"},
      {"content without a charset leaves it unset", "<meta content=\"text/html\"><meta content=\"x; charset=c\">",
       "c"},
      {"kept as written", "<meta charset=\" UTF-8 \">", " UTF-8 "},
      {"inside a script it is text", "<script>x='<meta charset=a>'</script>", std::nullopt},
      {"inside a style it is text", "<style><meta charset=a></style>", std::nullopt},
      {"a leading U+FEFF is dropped", "\xEF\xBB\xBF<meta charset=a>", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan(c.html).meta_charset, c.charset);
  }
}

TEST(HtmlBodyReferences, WhereReferencesAreFound) {
  using Set = std::set<std::string>;
  struct Case {
    std::string name;
    std::string html;
    Set refs;
  };
  const std::vector<Case> cases = {
      {"img src", "<img src=\"cid:logo@x\">", {"logo@x"}},
      {"CID: in upper case", "<IMG SRC=\"CID:Logo\">", {"Logo"}},
      {"white space around the URL", "<img src=\"  cid:a \">", {"a"}},
      {"angle brackets are taken off", "<img src=\"cid:%3Ca%3E\">", {"a"}},
      {"percent-decoded", "<img src=\"cid:%41b%2e\">", {"Ab."}},
      {"a lone percent stays", "<img src=\"cid:a%4\">", {"a%4"}},
      {"not UTF-8 once decoded", "<img src=\"cid:%FF\">", {}},
      {"decoded white space", "<img src=\"cid:Logo%20A\">", {}},
      {"empty id", "<img src=\"cid:\">", {}},
      {"character references in the value", "<img src=\"cid:a&amp;b\"><img src=cid:&#x43;>", {"a&b", "C"}},
      {"source src", "<picture><source src=cid:s></picture>", {"s"}},
      {"v:imagedata src", "<v:imagedata src=\"cid:vml\"/>", {"vml"}},
      {"src on other elements", "<iframe src=cid:f></iframe><script src=cid:j></script>", {}},
      {"srcset", "<img srcset=\"cid:a 1x, cid:b 2x\">", {"a", "b"}},
      {"srcset on source, empty pieces", "<source srcset=\" , cid:c,,cid:d 3x\">", {"c", "d"}},
      {"srcset on other elements", "<div srcset=\"cid:n\">", {}},
      {"background on any element", "<table background=CID:back><td background=\"cid:cell\">", {"back", "cell"}},
      {"style attribute", "<td style=\"background:url( 'cid:bg' )\">", {"bg"}},
      {"several url() in one style", "<p style='a:URL(\"cid:x\");b:url(cid:y)'>", {"x", "y"}},
      {"url( without )", "<p style=\"a:url(cid:x\">", {}},
      {"other schemes", "<img src=\"https://x.example/a.png\"><img src=data:image/png;base64,AA>", {}},
      {"style element text", "<style>p{background:url(cid:in)}</style><p>url(cid:out)</p>", {"in"}},
      {"style text split by <", "<style>p{background:url(cid:a<b)}</style>", {}},
      {"script content is ignored", "<script>document.write('<img src=cid:s>')</script><img src=cid:after>",
       {"after"}},
      {"an escaped script hides its end tag",
       "<script><!--<script></script><img src=cid:hidden>--></script><img src=cid:shown>", {"shown"}},
      {"comments are ignored", "<!-- <img src=cid:c> --><img src=cid:d>", {"d"}},
      {"a repeated attribute keeps its first value", "<img src=cid:first src=cid:second>", {"first"}},
      {"duplicates", "<img src=cid:a><img src=cid:a>", {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(references(c.html), c.refs);
  }
}

TEST(HtmlBodyReferences, KeepsTheFirst128InDocumentOrder) {
  // Descending ids, so that the first in the document are not the smallest.
  std::string html;
  std::set<std::string> first;
  for (int i = 0; i < 200; ++i) {
    std::string id = "id" + std::to_string(9999 - i);
    html += "<img src=cid:" + id + ">";
    if (i < 128) first.insert(id);
  }
  EXPECT_EQ(references(html), first);
  // Repeats of an id already held take no room.
  EXPECT_EQ(references("<img src=cid:a><img src=cid:a><img src=cid:b>").size(), 2u);
}

}  // namespace
}  // namespace orvel_mail::html_body
