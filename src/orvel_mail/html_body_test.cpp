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

}  // namespace
}  // namespace orvel_mail::html_body
