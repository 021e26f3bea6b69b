// Which addresses of an HTML body are remote images and which are tracking
// pixels, which addresses count as open trackers, and where redirecting
// links lead.

#include "orvel_mail/trackers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvel_mail::trackers {
namespace trackers_test {

using List = std::vector<std::string>;

TEST(RemoteImages, ImagesAndPixelsAreSortedByTheirTags) {
  struct Case {
    const char* name;
    std::string html;
    List images;
    List trackers;
  };
  const std::string a = "https://img.example.com/a.png";
  const std::string b = "https://img.example.com/b.png";
  const std::vector<Case> cases = {
      {"plain image", "<p><img src=\"" + a + "\"></p>", {a}, {}},
      {"one by one attributes", "<img src=\"" + a + "\" width=1 height=1>", {}, {a}},
      {"one by one style", "<img src=\"" + a + "\" style=\"width:1px;height:1px\">", {}, {a}},
      {"a spacer line", "<img src=\"" + a + "\" width=600 height=1>", {a}, {}},
      {"three by three", "<img src=\"" + a + "\" width=3 height=3>", {}, {a}},
      {"a style strip", "<img src=\"" + a + "\" style=\"width:600px;height:1px\">", {a}, {}},
      {"a style strip with small attributes", "<img src=\"" + a + "\" width=1 height=2 style=\"width:600px;height:1px\">",
       {}, {a}},
      {"3.4 wide is no pixel", "<img src=\"" + a + "\" width=3.4 height=50>", {a}, {}},
      {"opacity zero", "<img src=\"" + a + "\" style=\"opacity:0.0\">", {}, {a}},
      {"opacity zero important", "<img src=\"" + a + "\" style=\"opacity:0 !important\">", {a}, {}},
      {"display none important", "<img src=\"" + a + "\" style=\"display:none !important\">", {}, {a}},
      {"hidden attribute", "<img hidden src=\"" + a + "\" width=600 height=400>", {}, {a}},
      {"inside a hidden div", "<div hidden><img src=\"" + a + "\"></div><img src=\"" + b + "\">", {b}, {}},
      {"pixel and image at once", "<img src=\"" + a + "\" width=1 height=1><img src=\"" + a + "\">", {}, {a}},
      {"placeholder with data-src",
       "<img src=\"data:image/gif;base64,R0lGODlhAQABAAAAACw=\" data-src=\"" + a + "\">", {a}, {}},
      {"placeholder alone", "<img src=\"data:image/gif;base64,R0lGODlhAQABAAAAACw=\">", {}, {}},
      {"http is refused", "<img src=\"http://img.example.com/a.png\">", {}, {}},
      {"protocol relative", "<img src=\"//img.example.com/a.png\">", {a}, {}},
      {"inside svg", "<svg><image href=x src=\"" + a + "\"></svg><img src=\"" + b + "\">", {b}, {}},
      {"inside noscript", "<noscript><img src=\"" + a + "\"></noscript>", {}, {}},
      {"inside script", "<script>var s='<img src=\"" + a + "\">';</script>", {}, {}},
      {"inside textarea", "<textarea><img src=\"" + a + "\"></textarea>", {}, {}},
      {"cell background", "<table><tr><td background=\"" + a + "\">x</td></tr></table>", {a}, {}},
      {"div background style", "<div style=\"background: url('" + a + "') no-repeat\">x</div>", {a}, {}},
      {"image-set is passed over", "<div style=\"background-image: image-set(url(" + a + ") 1x)\">x</div>", {}, {}},
      {"the img style is no background", "<img src=\"" + b + "\" style=\"background:url(" + a + ")\">", {b}, {}},
      {"a tracking host", "<img src=\"https://mailtrack.io/trace/mail/1.png\">", {},
       {"https://mailtrack.io/trace/mail/1.png"}},
      {"repeats once", "<img src=\"" + a + "\"><img src=\"" + b + "\"><img src=\"" + a + "\">", {a, b}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = extract_remote_images(c.html);
    EXPECT_EQ(got.images, c.images);
    EXPECT_EQ(got.trackers, c.trackers);
  }
}

TEST(RemoteImages, AtMost64AreReturnedAndOnlyTheFirstMegabyteIsRead) {
  std::string html;
  for (int i = 0; i < 65; ++i) html += "<img src=\"https://img.example.com/" + std::to_string(i) + ".png\">";
  const auto got = extract_remote_images(html);
  ASSERT_EQ(got.images.size(), 64u);
  EXPECT_EQ(got.images.back(), "https://img.example.com/63.png");

  std::string big(1048576 - 1, ' ');
  big += "\xc3\xa9<img src=\"https://img.example.com/late.png\">";
  EXPECT_TRUE(extract_remote_images(big).images.empty());
}

TEST(RemoteImages, MeasuresAndStyles) {
  using namespace detail;
  EXPECT_EQ(parse_px(" 1.5px "), 2u);
  EXPECT_EQ(parse_px("2.4"), 2u);
  EXPECT_EQ(parse_px("-0"), 0u);
  EXPECT_EQ(parse_px("+7PX"), 7u);
  EXPECT_EQ(parse_px("1e20"), 4294967295u);
  EXPECT_FALSE(parse_px("-1"));
  EXPECT_FALSE(parse_px("inf"));
  EXPECT_FALSE(parse_px("nan"));
  EXPECT_FALSE(parse_px(""));
  EXPECT_EQ(length("+3px"), 3u);
  EXPECT_FALSE(length("3.0"));
  EXPECT_FALSE(length("-1"));
  EXPECT_FALSE(length(""));
  EXPECT_EQ(css_px_decl("width:5px;WIDTH: 9px !important", "width"), 9u);
  EXPECT_FALSE(css_px_decl("width:50%", "width"));
  EXPECT_FALSE(css_px_decl("width:auto", "width"));
  EXPECT_TRUE(style_display_none("display:none;display:block"));
  EXPECT_FALSE(style_display_none("display:none !Important"));
  EXPECT_TRUE(pixel_attributes("", "", "visibility:hidden"));
  EXPECT_TRUE(pixel_attributes("", "", "max-height:0px"));
  EXPECT_TRUE(pixel_attributes("", "", "width:3px;height:2"));
  EXPECT_FALSE(pixel_attributes("", "", "width:3px"));
  EXPECT_EQ(inline_bg_urls("background:url( \"https://a.example.com/x.png\" ), url(https://a.example.com/y.png"),
            List{"https://a.example.com/x.png"});
  EXPECT_EQ(canonical_https("  https://IMG.Example.COM/a b.png "), "https://img.example.com/a%20b.png");
  EXPECT_FALSE(canonical_https("ftp://img.example.com/a.png"));
}

TEST(Trackers, AddressesAreJudgedByHostAndPathOnly) {
  struct Case {
    const char* url;
    bool tracker;
  };
  for (const auto& c : std::vector<Case>{
           {"https://mailtrack.io/trace/1.png", true},
           {"https://x.mailtrack.io/a.png", true},
           {"https://notmailtrack.io/a.png", false},
           {"https://mailtrack.io.example.com/a.png", false},
           {"https://us1.list-manage.com/track/open.php?u=1", true},
           {"https://us1.list-manage.com/images/logo.png", false},
           {"https://u1.sendgrid.net/wf/open?upn=1", true},
           {"https://click.exct.net/anything.png", true},
           {"https://www.linkedin.com/emimp/ip_1.gif", true},
           {"https://mg.example.com/o/abc", true},
           {"https://mgx.example.com/o/abc", false},
           {"https://email.shop.example/o/xyz", true},
           {"https://shop.example/mail/OPEN.GIF", true},
           {"https://shop.example/mail/open/", false},
           {"https://shop.example/e/o/123", true},
           {"https://shop.example/logo.png?next=/open", false},
           {"https://shop.example/pixel.png", true},
           {"data:image/gif;base64,open.gif", false},
           {"data:/pixel", true},
           {"/relative/open", false},
           {"not a url", false},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_tracker(c.url), c.tracker);
  }
}


TEST(Unwrap, RedirectsGiveTheirDestinations) {
  const std::string long_path(2048 - std::string("https://dest.example/").size(), 'a');
  struct Case {
    std::string link;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"https://www.google.com/url?q=https%3A%2F%2Fdest.example%2Fa&sa=D", "https://dest.example/a"},
           {"https://google.com/url?url=https://dest.example/b", "https://dest.example/b"},
           {"https://google.com/url?url=https://dest.example/b&q=https://dest.example/q", "https://dest.example/q"},
           {"https://www.google.com/url?q=https%3A%2F%2Fdest.example%2Fa+b", std::nullopt},
           {"https://www.google.com/url?q=https://dest.example/a%2Bb", "https://dest.example/a+b"},
           {"https://maps.google.com/url?q=https://dest.example/", std::nullopt},
           {"https://www.google.com/search?q=https://dest.example/", std::nullopt},
           {"https://www.google.com/url?q=", std::nullopt},
           {"https://www.google.com/url?Q=https://dest.example/", std::nullopt},
           {"https://www.google.com/url?q", std::nullopt},
           {"HTTPS://user:pw@WWW.Google.COM:443/url?q=https://dest.example/c#frag", "https://dest.example/c"},
           {"https://www.google.com/url?q=https://WWW.GOOGLE.com/x", std::nullopt},
           {"https://www.google.com/url?q=ftp://dest.example/", std::nullopt},
           {"https://www.google.com/url?q=javascript:alert(1)", std::nullopt},
           {"https://www.google.com/url?q=https://DEST.example:443/%257e", "https://dest.example/%7e"},
           {"https://l.facebook.com/l.php?u=https%3A%2F%2Fdest.example%2F", "https://dest.example/"},
           {"https://lm.facebook.com/l.php?u=https%3A%2F%2Fdest.example%2F", "https://dest.example/"},
           {"https://www.facebook.com/l.php?u=https%3A%2F%2Fdest.example%2F", std::nullopt},
           {"https://l.instagram.com/?u=https%3A%2F%2Fdest.example%2F", "https://dest.example/"},
           {"https://eur01.safelinks.protection.outlook.com/?url=https%3A%2F%2Fdest.example%2Fs&data=1",
            "https://dest.example/s"},
           {"https://slack-redir.net/link?url=https%3A%2F%2Fdest.example%2F", "https://dest.example/"},
           {"https://www.linkedin.com/redir/redirect?url=https%3A%2F%2Fdest.example%2F", "https://dest.example/"},
           {"https://www.youtube.com/redirect?q=https%3A%2F%2Fdest.example%2F&v=1", "https://dest.example/"},
           {"https://vk.com/away.php?to=https%3A%2F%2Fdest.example%2F", "https://dest.example/"},
           {"https://out.reddit.com/t3_x?url=https%3A%2F%2Fdest.example%2F&token=1", "https://dest.example/"},
           {"https://urldefense.com/v3/__https://dest.example/Path__;!!abc$", "https://dest.example/Path"},
           {"https://urldefense.com/v3/__https://dest.example/Path?a=1__;!!abc$", "https://dest.example/Path"},
           {"https://urldefense.com/v3/__https://dest.example/p__", "https://dest.example/p"},
           {"https://urldefense.com/v3/__https://dest.example/p", "https://dest.example/p"},
           {"https://urldefense.com/v2/url?u=https-3A__dest.example", std::nullopt},
           {"https://www.google.com/url?q=https%3A%2F%2Furldefense.com%2Fv3%2F__https%3A%2F%2Fdest.example%2F__%3B",
            "https://urldefense.com/v3/__https://dest.example/__;"},
           {"https://www.google.com/url?q=https://dest.example/%zz%4", "https://dest.example/%zz%4"},
           {"https://www.google.com/url?q=https://dest.example/%C3%A9", "https://dest.example/%C3%A9"},
           {"https://www.google.com/url?q=https://dest.example/%E9", "https://dest.example/%EF%BF%BD"},
           {"https://www.google.com/url?q=https://dest.example/" + long_path, "https://dest.example/" + long_path},
           {"https://www.google.com/url?q=https://dest.example/" + long_path + "a", std::nullopt},
           {"https://dest.example/?url=https://other.example/", std::nullopt},
           {"mailto:ann@example.org", std::nullopt},
           {"not a link", std::nullopt},
       }) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(unwrap(c.link), c.want);
  }
}

}  // namespace trackers_test
}  // namespace orvel_mail::trackers
