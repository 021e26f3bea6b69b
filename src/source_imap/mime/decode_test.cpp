#include "source_imap/mime/decode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvel_mail/base64.hpp"
#include "orvel_mail/plain_text.hpp"

namespace source_imap::mime {
namespace {

using orvel_source::SourceError;

const SourceError kProtocol{SourceError::Protocol{}};
const SourceError kUnsupported{SourceError::Unsupported{}};

// An answer or an error, for one table column.
struct Want {
  std::optional<std::string> bytes;
  std::optional<SourceError> error;
};
Want ok(std::string b) { return {std::move(b), std::nullopt}; }
Want fails(SourceError e) { return {std::nullopt, std::move(e)}; }

template <class R>
void expect(const R& got, const Want& want) {
  if (want.error) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), *want.error);
  } else {
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, *want.bytes);
  }
}

TEST(MimeDecode, Transfer) {
  struct Case {
    const char* name;
    std::string id, body;
    Want want;
  } cases[] = {
      {"binary unchanged", "1:text/plain:BINARY:utf-8", "=ZZ raw", ok("=ZZ raw")},
      {"unknown encoding", "1:text/plain:x-uuencode:utf-8", "begin", fails(kProtocol)},
      {"encoding not a token", "1:text/plain:base 64:utf-8", "QUJD", fails(kUnsupported)},
      {"three fields", "1:text/plain:base64", "QUJD", fails(kProtocol)},
      {"five fields", "1:text/plain:base64:utf-8:x", "QUJD", fails(kProtocol)},
      {"quoted-printable stays bytes", "1:text/plain:quoted-printable:iso-8859-1", "caf=E9=\r\n!", ok("caf\xE9!")},
      {"qp soft break with spaces", "1:a/b:quoted-printable:x", "a= \t\nb=", ok("ab")},
      {"qp lower-case hex", "1:a/b:quoted-printable:x", "=e9", ok("\xE9")},
      {"qp stray equals", "1:a/b:quoted-printable:x", "a=b", fails(kProtocol)},
      {"qp cut escape", "1:a/b:quoted-printable:x", "a=C", fails(kProtocol)},
      {"base64 lines", "2:image/png:base64:unknown", "QUJD\r\nREVG\r\nRw==\r\n", ok("ABCDEFG")},
      {"base64 single pad", "2:image/png:base64:unknown", "QUJDREU=", ok("ABCDE")},
      {"base64 stray star", "1:text/plain:base64:utf-8", "QUJD*REVG", fails(kProtocol)},
      {"base64 unpadded end", "1:x/y:base64:u", "QUJDRA", fails(kProtocol)},
      {"base64 data after padding", "1:x/y:base64:u", "RA==QUJD", fails(kProtocol)},
      {"base64 stray low bits", "1:x/y:base64:u", "RB==", fails(kProtocol)},
      {"base64 empty", "1:x/y:Base64:u", "", ok("")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect(decode_transfer(c.id, c.body), c.want);
  }
}

TEST(MimeDecode, LargeBase64BodyDecodes) {
  // 50 MB of data in 76-character lines, as mailers write it.
  std::string data(50 * 1000 * 1000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
  const std::string flat = orvel_mail::base64::encode(data);
  std::string body;
  body.reserve(flat.size() + flat.size() / 38);
  for (std::size_t i = 0; i < flat.size(); i += 76) {
    body.append(flat, i, 76);
    body += "\r\n";
  }
  auto whole = decode_transfer("2:application/zip:base64:unknown", body);
  ASSERT_TRUE(whole.has_value());
  EXPECT_TRUE(*whole == data);

  // The same body in 4 MiB ranges.
  Base64Stream s;
  std::string streamed;
  for (std::size_t i = 0; i < body.size(); i += 4194304) {
    auto r = s.push(std::string_view(body).substr(i, 4194304));
    ASSERT_TRUE(r.has_value());
    streamed += *r;
  }
  auto r = s.finish();
  ASSERT_TRUE(r.has_value());
  streamed += *r;
  EXPECT_TRUE(streamed == data);
}

TEST(MimeDecode, Base64Stream) {
  struct Case {
    const char* name;
    std::vector<std::string> pushes;
    std::vector<Want> want;  // one per push, then the finish
  } cases[] = {
      {"padded end", {"QUJD", "RA=="}, {ok("ABC"), ok("D"), ok("")}},
      {"unpadded end", {"QUJDRA"}, {ok("ABC"), ok("D")}},
      {"incomplete padded group", {"QUJDRA="}, {ok(""), ok("ABCD")}},
      {"line breaks", {"QUJ", "\r\n", "D"}, {ok(""), ok(""), ok("ABC"), ok("")}},
      {"after the end", {"RA==", "QUJD"}, {ok("D"), ok(""), ok("")}},
      {"rest of the chunk after the end", {"RA==QUJD"}, {ok("D"), ok("")}},
      {"padding completed later", {"QUJDRA", "=", "=xyz"}, {ok("ABC"), ok(""), ok("D"), ok("")}},
      {"lone character", {"Q"}, {ok(""), fails(kProtocol)}},
      {"stray bits", {"QUJDRB=="}, {fails(kProtocol)}},
      {"padding too early", {"QU=D"}, {fails(kProtocol)}},
      {"other bytes dropped", {"Q*U!J D"}, {ok("ABC"), ok("")}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Base64Stream s;
    std::size_t k = 0;
    for (; k < c.pushes.size(); ++k) {
      auto r = s.push(c.pushes[k]);
      expect(r, c.want[k]);
      if (!r) break;
    }
    if (k == c.pushes.size()) expect(s.finish(), c.want[k]);
  }
}

TEST(MimeDecode, PendingCharactersStayFew) {
  // Groups cut at every place: between pushes no more than three wait, and
  // every byte comes out once.
  const std::string data = "The quick brown fox jumps over the lazy dog.";
  const std::string text = orvel_mail::base64::encode(data);
  for (std::size_t step = 1; step <= 7; ++step) {
    SCOPED_TRACE(step);
    Base64Stream s;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += step) {
      auto r = s.push(text.substr(i, step));
      ASSERT_TRUE(r.has_value());
      out += *r;
      const std::size_t pushed = std::min(text.size(), i + step);
      if (text.substr(0, pushed).find('=') == std::string::npos) {
        EXPECT_GE(out.size() * 4 / 3 + 3, pushed);
      }
    }
    auto r = s.finish();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(out + *r, data);
  }
}

TEST(MimeDecode, Decode) {
  struct Case {
    const char* name;
    std::string id, body;
    std::optional<std::pair<std::string, std::string>> want;
    std::optional<SourceError> error;
  } cases[] = {
      {"plain qp latin-1", "1:text/plain:quoted-printable:iso-8859-1", "caf=E9", std::pair{"caf\xE9", "caf\u00E9"}, {}},
      {"plain base64 stray star", "1:text/plain:base64:utf-8", "QUJD*REVG", std::pair{"ABCDEF", "ABCDEF"}, {}},
      {"unknown charset", "1:text/plain:7bit:unknown", "hi", std::pair{"hi", "hi"}, {}},
      {"html", "1.2:text/html:7bit:utf-8", "<p>Hello <b>you</b></p><p>there</p>",
       std::pair{"<p>Hello <b>you</b></p><p>there</p>", "Hello you\n\nthere"}, {}},
      {"enriched", "1:text/enriched:7bit:utf-8", "x", {}, kProtocol},
      {"five fields", "1:text/plain:7bit:utf-8:x", "x", {}, kUnsupported},
      {"charset not a token", "1:text/plain:7bit:utf 8", "x", {}, kProtocol},
      {"encoding not a token", "1:text/plain:7 bit:utf-8", "x", {}, kProtocol},
      {"type case matters", "1:Text/Plain:7bit:utf-8", "x", {}, kProtocol},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.id, c.body);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, *c.want);
    }
  }
}

TEST(MimeDecode, HtmlIsWrappedAtOneHundredColumns) {
  std::string html = "<p>";
  for (int i = 0; i < 100; ++i) html += "word" + std::to_string(i) + " ";
  html += "</p>";
  auto r = decode("1:text/html:8bit:utf-8", html);
  ASSERT_TRUE(r.has_value());
  const std::string& text = r->second;
  std::size_t lines = 0;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    EXPECT_LE(nl - at, orvel_mail::kTextColumns);
    ++lines;
    at = nl + 1;
  }
  EXPECT_GT(lines, 5u);
  EXPECT_NE(text.find("word0 word1"), std::string::npos);
}

TEST(MimeDecode, PrefixText) {
  struct Case {
    const char* name;
    std::string id, bytes;
    bool cut;
    Want want;
  } cases[] = {
      {"qp escape cut", "1:text/plain:quoted-printable:utf-8", "ab=C", true, ok("ab")},
      {"qp escape not cut", "1:text/plain:quoted-printable:utf-8", "ab=C", false, ok("ab=C")},
      {"qp equals at the end cut", "1:text/plain:quoted-printable:utf-8", "ab=", true, ok("ab")},
      {"qp equals at the end", "1:text/plain:quoted-printable:utf-8", "ab=", false, ok("ab=")},
      {"qp soft break", "1:text/plain:quoted-printable:utf-8", "a=\r\nb", false, ok("ab")},
      {"qp soft break after a space", "1:text/plain:quoted-printable:utf-8", "a= \r\nb", false, ok("ab")},
      {"qp soft break after a tab", "1:text/plain:quoted-printable:utf-8", "a=\t\nb", false, ok("ab")},
      {"qp stray equals kept", "1:text/plain:quoted-printable:utf-8", "1=2 x", false, ok("1=2 x")},
      {"utf-8 cut inside a character", "1:text/plain:8bit:UTF-8", "caf\xC3", true, ok("caf")},
      {"utf-8 incomplete not cut", "1:text/plain:8bit:UTF-8", "caf\xC3", false, fails(kProtocol)},
      {"utf-8 cut three-byte", "1:text/plain:8bit:utf8", "x\xE2\x82", true, ok("x")},
      {"utf-8 invalid inside", "1:text/plain:8bit:utf-8", "a\xFF" "b", true, fails(kProtocol)},
      {"utf-8 invalid lead at the end", "1:text/plain:8bit:utf-8", "a\xC0", true, fails(kProtocol)},
      {"ascii with a high byte", "1:text/plain:8bit:us-ascii", "caf\xE9", false, fails(kProtocol)},
      {"latin-1", "1:text/plain:8bit:iso-8859-1", "caf\xE9", false, ok("caf\u00E9")},
      {"base64 cut", "1:text/plain:base64:utf-8", "QUJDRE", true, ok("ABC")},
      {"base64 not cut", "1:text/plain:base64:utf-8", "QUJDRA", false, ok("ABCD")},
      {"base64 dangling character", "1:text/plain:base64:utf-8", "QUJDR", false, ok("ABC")},
      {"base64 padded", "1:text/plain:base64:utf-8", "QUJD\r\nRA==", false, ok("ABCD")},
      {"base64 stray bits", "1:text/plain:base64:utf-8", "QUJDRB", false, fails(kProtocol)},
      {"unknown encoding", "1:text/plain:x-uuencode:utf-8", "x", false, fails(kUnsupported)},
      {"three fields", "1:text/plain:7bit", "x", false, fails(kUnsupported)},
      {"type refused", "1:image/png:7bit:utf-8", "x", false, fails(kProtocol)},
      {"charset not a token", "1:text/plain:7bit:a b", "x", false, fails(kProtocol)},
      {"html", "1:text/html:7bit:utf-8", "<div>a</div><div>b", true, ok("a\nb")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect(prefix_text(c.id, c.bytes, c.cut), c.want);
  }
}

TEST(MimeDecode, Prefix) {
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "w" + std::to_string(i) + " \r\n\t";
  std::string first48;
  for (int i = 0; i < 48; ++i) first48 += (i ? " w" : "w") + std::to_string(i);
  auto r = prefix("1:text/plain:7bit:utf-8", sixty);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, first48.substr(0, kPreviewChars));

  std::string word;
  for (int i = 0; i < 300; ++i) word += "\u00E9";
  r = prefix("1:text/plain:8bit:utf-8", word);
  ASSERT_TRUE(r.has_value());
  std::string want;
  for (int i = 0; i < 220; ++i) want += "\u00E9";
  EXPECT_EQ(*r, want);

  // 4096 bytes of base64 are taken as cut: only whole groups count. Fewer
  // are the whole body: everything is decoded but a dangling last character.
  const std::string text = orvel_mail::base64::encode(std::string(4000, 'a'));
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> want;
  } cases[] = {
      {"cut after a group and a character", "   " + text.substr(0, 4093), std::string(kPreviewChars, 'a')},
      {"cut after a group and three", text.substr(0, kPreviewBytes - 4) + "YWF\n", std::string(kPreviewChars, 'a')},
      {"whole with a dangling character", "  " + text.substr(0, 4093), std::string(kPreviewChars, 'a')},
      {"whole with three over decodes them", text.substr(0, kPreviewBytes - 1), std::nullopt},  // "YWF" holds stray bits
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    r = prefix("1:text/plain:base64:utf-8", c.bytes);
    EXPECT_EQ(r.has_value(), c.want.has_value());
    if (r && c.want) {
      EXPECT_EQ(*r, *c.want);
    }
  }

  r = prefix("1:text/plain:7bit", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kUnsupported);
}

TEST(MimeDecode, UnknownCharsetsAndInvalidBytesStillGiveText) {
  for (std::string charset : {"x-no-such", "utf-8", "unknown"}) {
    SCOPED_TRACE(charset);
    auto r = decode("1:text/plain:8bit:" + charset, "a\xFF\xC3(b");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, "a\xFF\xC3(b");
    EXPECT_NE(r->second.find('a'), std::string::npos);
  }
}

}  // namespace
}  // namespace source_imap::mime
