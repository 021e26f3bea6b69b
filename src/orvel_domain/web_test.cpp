#include "orvel_domain/web.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace orvel_domain {
namespace {

using std::nullopt;

}  // namespace

void PrintTo(const WebTarget& t, std::ostream* os) {
  *os << "{" << t.url << ", " << t.host << ", " << t.registrable << "}";
}

namespace {

TEST(WebTarget, Accepts) {
  struct Case {
    const char* name;
    std::string link;
    WebTarget want;
  };
  std::vector<Case> cases = {
      {"plain", "https://www.example.com/a/b?c=d",
       {"https://www.example.com/a/b?c=d", "www.example.com", "example.com"}},
      {"written default port", "https://example.com:443/x",
       {"https://example.com/x", "example.com", "example.com"}},
      {"scheme and host lower-cased", "HTTPS://WWW.Example.CO.UK/Path",
       {"https://www.example.co.uk/Path", "www.example.co.uk", "example.co.uk"}},
      {"fragment kept", "https://example.com/#top",
       {"https://example.com/#top", "example.com", "example.com"}},
      {"surrounding white space", " \t\u00A0https://example.com/\n",
       {"https://example.com/", "example.com", "example.com"}},
      {"empty path becomes a slash", "https://example.com",
       {"https://example.com/", "example.com", "example.com"}},
      {"trailing dot: the host without it", "https://example.com./",
       {"https://example.com./", "example.com", "example.com"}},
      {"international domain", "https://b\u00FCcher.example.de/",
       {"https://xn--bcher-kva.example.de/", "xn--bcher-kva.example.de", "example.de"}},
      {"non-ASCII path is escaped", "https://example.com/caf\u00E9",
       {"https://example.com/caf%C3%A9", "example.com", "example.com"}},
      {"escaped host is decoded", "https://%65xample.com/",
       {"https://example.com/", "example.com", "example.com"}},
      {"empty user information is none", "https://:@example.com/",
       {"https://example.com/", "example.com", "example.com"}},
      {"a name that begins with a dotted quad", "https://1.2.3.4.example.com/p",
       {"https://1.2.3.4.example.com/p", "1.2.3.4.example.com", "example.com"}},
      {"under a private suffix", "https://foo.github.io/",
       {"https://foo.github.io/", "foo.github.io", "foo.github.io"}},
      {"exactly 2048 bytes", "https://example.com/" + std::string(2048 - 20, 'a'),
       {"https://example.com/" + std::string(2048 - 20, 'a'), "example.com", "example.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(web_target(c.link), c.want);
  }
}

TEST(WebTarget, Refuses) {
  struct Case {
    const char* name;
    std::string link;
  };
  std::vector<Case> cases = {
      {"2049 bytes after trimming", "https://example.com/" + std::string(2049 - 20, 'a')},
      {"plain http", "http://example.com/"},
      {"another scheme", "ftp://example.com/"},
      {"no scheme", "example.com/path"},
      {"a user name", "https://user@example.com/"},
      {"a password only", "https://:secret@example.com/"},
      {"port 8443", "https://example.com:8443/"},
      {"port 80", "https://example.com:80/"},
      {"port out of range", "https://example.com:65536/"},
      {"IPv4 host", "https://93.184.216.34/"},
      {"IPv6 host", "https://[2606:4700::1111]/"},
      {"short numeric host read as IPv4", "https://127.1/"},
      {"hex numeric host read as IPv4", "https://0x7f.0.0.1/"},
      {"hex last label read as IPv4", "https://127.0x1/"},
      {"numeric host out of range", "https://1.2.3.256/"},
      {"no host", "https:/path"},
      {"empty host", "https:///path"},
      {"localhost", "https://localhost/"},
      {"localhost with a trailing dot", "https://localhost./"},
      {"a single label", "https://intranet/"},
      {"under localhost", "https://app.localhost/"},
      {"local", "https://printer.local/"},
      {"internal", "https://db.internal/"},
      {"lan", "https://nas.lan/"},
      {"home.arpa", "https://router.home.arpa/"},
      {"intranet", "https://wiki.intranet/"},
      {"corp", "https://mail.corp/"},
      {"corp with a trailing dot", "https://mail.corp./"},
      {"a bare public suffix", "https://co.uk/"},
      {"a space inside", "https://example.com/a b"},
      {"a tab inside", "https://example.com/a\tb"},
      {"a control character", "https://example.com/\x01"},
      {"DEL", "https://example.com/\x7f"},
      {"a C1 control", "https://example.com/\u0085x"},
      {"a no-break space inside", "https://example.com/a\u00A0b"},
      {"a zero-width space in the path", "https://example.com/a\u200Bb"},
      {"a zero-width space in the host", "https://exa\u200Bmple.com/"},
      {"a right-to-left override", "https://example.com/\u202Egnp.exe"},
      {"an Arabic letter mark", "https://example.com/\u061C"},
      {"a word joiner", "https://example.com/\u2060"},
      {"a byte order mark", "https://example.com/\uFEFF"},
      {"not UTF-8", "https://example.com/\xff"},
      {"a host the conversion refuses", "https://-bad.example.com/"},
      {"a forbidden host character", "https://exa%25mple.com/"},
      {"a backslash", "https://example.com\\@evil.com/"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(web_target(c.link), nullopt);
  }
}

TEST(PublicTarget, Decides) {
  struct Case {
    const char* name;
    std::string link;
    bool want;
  };
  std::vector<Case> cases = {
      {"public domain", "https://example.com/unsubscribe", true},
      {"surrounding white space", "  https://example.com/x  ", true},
      {"public IPv4", "https://93.184.216.34/u", true},
      {"public IPv6", "https://[2606:4700::1111]/u", true},
      {"corp is accepted here", "https://mail.corp/u", true},
      {"intranet is accepted here", "https://wiki.intranet/u", true},
      {"written default port", "https://example.com:443/u", true},
      {"no registrable domain needed", "https://co.uk/", true},
      {"a long link", "https://example.com/" + std::string(5000, 'a'), true},
      {"private IPv4", "https://10.0.0.1/u", false},
      {"loopback IPv4", "https://127.0.0.1/u", false},
      {"loopback in short form", "https://127.1/u", false},
      {"loopback in hex", "https://0x7f000001/u", false},
      {"loopback as one number", "https://2130706433/u", false},
      {"loopback IPv6", "https://[::1]/u", false},
      {"mapped private IPv6", "https://[::ffff:10.0.0.1]/u", false},
      {"localhost", "https://localhost/u", false},
      {"localhost with a trailing dot", "https://localhost./u", false},
      {"under localhost", "https://a.localhost/u", false},
      {"local", "https://printer.local/u", false},
      {"internal", "https://db.internal/u", false},
      {"lan", "https://nas.lan/u", false},
      {"home.arpa", "https://router.home.arpa/u", false},
      {"single label", "https://intranet/u", false},
      {"http", "http://example.com/u", false},
      {"a user name", "https://u@example.com/u", false},
      {"a password", "https://u:p@example.com/u", false},
      {"another port", "https://example.com:8443/u", false},
      {"no host", "https:/u", false},
      {"mailto", "mailto:unsubscribe@example.com", false},
      {"not a URL", "not a url", false},
      {"five numeric labels", "https://8.8.8.8.8/u", false},
      {"five numeric labels, trailing dot", "https://8.8.8.8.8./u", false},
      {"hex last label beyond four parts", "https://1.2.3.4.0x5/u", false},
      {"a numeric last label out of range", "https://example.256/u", false},
      {"a numeric last label after a name", "https://example.8/u", false},
      {"a stray percent at the end", "https://example.com/100%", true},
      {"a percent before two letters", "https://example.com/%zz", true},
      {"a stray percent in the query", "https://example.com/?q=5%", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(public_target(c.link), c.want);
  }
}

// The path as the URL Standard parses it: dot segments go, written plainly
// or escaped, so that a dotted spelling is the same link; a "%" that starts
// no escape is kept as it stands, as its serialiser keeps it.
TEST(WebTarget, DotSegmentsAndStrayPercent) {
  struct Case {
    std::string link;
    std::string want;  // the serialisation
  };
  std::vector<Case> cases = {
      {"https://example.com/a/./b/../c.png", "https://example.com/a/c.png"},
      {"https://example.com/a/b/..", "https://example.com/a/"},
      {"https://example.com/a/b/.", "https://example.com/a/b/"},
      {"https://example.com/a/b/../", "https://example.com/a/"},
      {"https://example.com/..", "https://example.com/"},
      {"https://example.com/../../x", "https://example.com/x"},
      {"https://example.com/.", "https://example.com/"},
      {"https://example.com/a/%2e%2e/c", "https://example.com/c"},
      {"https://example.com/a/%2E%2E/c", "https://example.com/c"},
      {"https://example.com/a/.%2e/c", "https://example.com/c"},
      {"https://example.com/a/%2e./c", "https://example.com/c"},
      {"https://example.com/a/%2e/c", "https://example.com/a/c"},
      {"https://example.com/a/b/..?x=/../y#/../z", "https://example.com/a/?x=/../y#/../z"},
      {"https://example.com/a/...", "https://example.com/a/..."},
      {"https://example.com/a/..b/.c", "https://example.com/a/..b/.c"},
      {"https://example.com/a/%2e%2e%2e", "https://example.com/a/%2e%2e%2e"},
      {"https://example.com/a/%2e%2fb", "https://example.com/a/%2e%2fb"},
      {"https://example.com/a//../b", "https://example.com/a/b"},
      {"https://example.com/100%", "https://example.com/100%"},
      {"https://example.com/%zz", "https://example.com/%zz"},
      {"https://example.com/%4", "https://example.com/%4"},
      {"https://example.com/%%41", "https://example.com/%%41"},
      {"https://example.com/a%25b%", "https://example.com/a%25b%"},
      {"https://example.com/?q=5%&r=%x", "https://example.com/?q=5%&r=%x"},
      {"https://example.com/#50%", "https://example.com/#50%"},
      {"https://example.com/x%/../y", "https://example.com/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto got = web_target(c.link);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->url, c.want);
    // The serialisation reads back as itself, and its key is the link's.
    EXPECT_EQ(web_target(got->url), got);
    EXPECT_EQ(url_key(got->url), url_key(c.link));
  }
}

// A host whose last label is a number is an IPv4 address, and one that is
// not a valid address is no host at all.
TEST(WebTarget, NumericLastLabelIsAnAddress) {
  for (std::string link : {"https://8.8.8.8.8/", "https://1.2.3.4.5.6/", "https://a.b.1/",
                           "https://example.0x10/", "https://example.256./",
                           "https://1.2.3.4.0x5/"}) {
    SCOPED_TRACE(link);
    EXPECT_EQ(web_target(link), nullopt);
    EXPECT_FALSE(public_target(link));
  }
}

TEST(LinkHost, AsTheResolverIsAsked) {
  struct Case {
    std::string link;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"https://Example.COM./u", "example.com"},
      {" https://b\u00FCcher.example.de/ ", "xn--bcher-kva.example.de"},
      {"https://1.2.3.4.example.com/u", "1.2.3.4.example.com"},
      {"https://u@127.0.0.1.example.com:8443/u", "127.0.0.1.example.com"},
      {"https://localhost:9000/u", "localhost"},
      {"https://127.1:8443/u", "127.0.0.1"},
      {"https://0x7f000001/u", "127.0.0.1"},
      {"https://8.8.8.8/u", "8.8.8.8"},
      {"https://[2606:4700:4700:0::1111]/u", "2606:4700:4700::1111"},
      {"https://[::FFFF:8.8.8.8]/u", "::ffff:8.8.8.8"},
      {"https://example.com/100%", "example.com"},
      {"https://8.8.8.8.8/u", nullopt},
      {"https:///u", nullopt},
      {"https://.../u", nullopt},
      {"mailto:a@example.com", nullopt},
      {"not a url", nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(link_host(c.link), c.want);
  }
}

TEST(PercentNormal, Escapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  std::vector<Case> cases = {
      {"tilde with a lower-case digit", "/%7e", "/~"},
      {"upper-case A", "%41", "A"},
      {"slash with a lower-case f", "a%2fb", "a%2Fb"},
      {"unreserved punctuation", "%2d%2E%5F", "-._"},
      {"digits and letters", "%30%7A", "0z"},
      {"reserved stays escaped", "%3a%40%25", "%3A%40%25"},
      {"non-ASCII stays escaped", "%c3%a9", "%C3%A9"},
      {"two letters that are not hex", "%zz", "%zz"},
      {"one hex digit at the end", "a%4", "a%4"},
      {"percent at the end", "a%", "a%"},
      {"a percent before an escape", "%%41", "%A"},
      {"other text unchanged", "https://Example.com/?q=1", "https://Example.com/?q=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(percent_normal(c.in), c.want);
  }
}

TEST(UrlKey, SameKeyForTheSameImage) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
  };
  std::vector<Case> cases = {
      {"fragment", "https://img.example.com/p.png#x", "https://img.example.com/p.png"},
      {"trailing dot of the host", "https://img.example.com./p.png",
       "https://img.example.com/p.png"},
      {"trailing dots of the host", "https://img.example.com../p.png",
       "https://img.example.com/p.png"},
      {"case of escape digits", "https://img.example.com/a%2fb", "https://img.example.com/a%2Fb"},
      {"escaped unreserved letter", "https://img.example.com/%70.png",
       "https://img.example.com/p.png"},
      {"case of scheme and host", "HTTPS://IMG.Example.com/p.png",
       "https://img.example.com/p.png"},
      {"default port", "http://img.example.com:80/p.png", "http://img.example.com/p.png"},
      {"dot segments", "https://example.com/a/./b/../c.png", "https://example.com/a/c.png"},
      {"escaped dot segments", "https://example.com/a/%2e/b/%2e%2e/c.png",
       "https://example.com/a/c.png"},
      {"mixed escaped dots", "https://example.com/a/b/.%2E/%2E./x/c.png",
       "https://example.com/x/c.png"},
      {"climbing above the root", "http://img.example.com/../../p.png",
       "http://img.example.com/p.png"},
      {"a trailing dot segment", "https://example.com/a/b/.", "https://example.com/a/b/"},
      {"dots and a fragment", "https://example.com/a/../p.png#x", "https://example.com/p.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = url_key(c.a);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a, url_key(c.b));
  }
}

TEST(UrlKey, Keys) {
  struct Case {
    const char* name;
    std::string link;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"http", "http://img.example.com/p.png?w=1#f", "http://img.example.com/p.png?w=1"},
      {"https", "https://img.example.com/a%2fb%7e", "https://img.example.com/a%2Fb~"},
      {"path of a bare host", "https://img.example.com", "https://img.example.com/"},
      {"a host made only of dots stays", "https://.../p", "https://.../p"},
      {"IP hosts have keys too", "http://127.0.0.1/p", "http://127.0.0.1/p"},
      {"user information is kept", "https://u@img.example.com/p", "https://u@img.example.com/p"},
      {"another port is kept", "https://img.example.com:8080/p",
       "https://img.example.com:8080/p"},
      {"a dotted quad and more, with user and port", "http://u@1.2.3.4.example.com:8080/p",
       "http://u@1.2.3.4.example.com:8080/p"},
      {"a dotted quad and a default port", "http://1.2.3.4.example.com:80/p",
       "http://1.2.3.4.example.com/p"},
      {"ftp", "ftp://img.example.com/p.png", nullopt},
      {"data", "data:image/png;base64,AAAA", nullopt},
      {"mailto", "mailto:a@example.com", nullopt},
      {"relative", "/p.png", nullopt},
      {"a stray percent", "https://img.example.com/100%", "https://img.example.com/100%"},
      {"a percent before two letters", "https://img.example.com/%zz",
       "https://img.example.com/%zz"},
      {"a stray percent and an escape", "https://img.example.com/%%7e?q=%",
       "https://img.example.com/%~?q=%"},
      {"dot segments removed", "https://img.example.com/a/./b/../c.png",
       "https://img.example.com/a/c.png"},
      {"escaped dot segments removed", "https://img.example.com/a/%2E%2e/c.png",
       "https://img.example.com/c.png"},
      {"five numeric labels", "https://8.8.8.8.8/p.png", nullopt},
      {"empty", "", nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(url_key(c.link), c.want);
  }
}

TEST(ParsedUrl, SchemeHostAndPathAsSerialised) {
  struct Case {
    const char* link;
    std::optional<ParsedUrl> parsed;
  };
  for (const auto& c : std::vector<Case>{
           {"HTTPS://Img.Example.COM:443/a b/../c.png?x=1#f",
            ParsedUrl{"https://img.example.com/c.png?x=1#f", "https", "img.example.com", "/c.png"}},
           {"https://127.0.0.1:8443/x", ParsedUrl{"https://127.0.0.1:8443/x", "https", "127.0.0.1", "/x"}},
           {"data:image/gif;base64,R0lG", ParsedUrl{"data:image/gif;base64,R0lG", "data", "", "image/gif;base64,R0lG"}},
           {"/relative/only", std::nullopt},
           {"no url", std::nullopt},
       }) {
    SCOPED_TRACE(c.link);
    auto got = parse_url(c.link);
    ASSERT_EQ(got.has_value(), c.parsed.has_value());
    if (!got) continue;
    EXPECT_EQ(got->url, c.parsed->url);
    EXPECT_EQ(got->scheme, c.parsed->scheme);
    EXPECT_EQ(got->host, c.parsed->host);
    EXPECT_EQ(got->path, c.parsed->path);
  }
}

}  // namespace
}  // namespace orvel_domain
