#include "orvel_mail/raw_message.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvel_mail {
namespace {

std::vector<std::string> raw_lines(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= s.size();) {
    std::size_t next = s.find("\r\n", at);
    if (next == std::string_view::npos) next = s.size();
    out.emplace_back(s.substr(at, next - at));
    at = next + 2;
  }
  return out;
}

TEST(FoldAddresses, RefoldsOnlyLongAddressFields) {
  std::string to = "To:";
  for (int i = 0; i < 6; ++i) to += " Person" + std::to_string(i) + " <person" + std::to_string(i) + "@example.org>,";
  to.pop_back();
  const std::string subject = "Subject: " + std::string(200, 's');
  const std::string body = "\r\nTo: " + std::string(100, 'b') + "\r\n";
  const std::string raw = subject + "\r\n" + to + "\r\n\r\n" + body;
  const std::string out = fold_addresses(raw);

  const auto [head, rest] = head_and_body(out);
  EXPECT_EQ(rest, body);
  const auto lines = raw_lines(head.substr(0, head.size() - 4));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], subject);
  std::string joined;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_LE(lines[i].size(), 78u);
    if (i > 1) {
      EXPECT_EQ(lines[i][0], ' ');
    }
    // A break never falls inside angle brackets.
    EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), '<'), std::count(lines[i].begin(), lines[i].end(), '>'));
    joined += lines[i];
  }
  EXPECT_EQ(joined, to);
}

TEST(FoldAddresses, LeavesTheRestByteForByte) {
  struct Case {
    const char* name;
    std::string raw;
  };
  const std::vector<Case> cases = {
      {"short lines", "To: a@x.org,\r\n b@x.org\r\nCc: c@x.org\r\n\r\nbody"},
      {"no blank line", "To: " + std::string(100, 'a') + "@x.org\r\n"},
      {"three bytes", "a\r\n"},
      {"header not UTF-8", "To: \xff " + std::string(100, 'a') + "\r\n\r\n"},
      {"a long field of another name", "X-To: " + std::string(100, 'a') + " b\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fold_addresses(c.raw), c.raw);
  }
}

TEST(FoldAddresses, BreaksAtSpacesInsideQuotesButNotInsideBrackets) {
  const std::string raw = "Cc: \"" + std::string(70, 'n') + " Lee\" <" + std::string(30, 'a') +
                          " x@example.org>,  \tz@x.org\r\n\r\n";
  EXPECT_EQ(fold_addresses(raw), "Cc: \"" + std::string(70, 'n') + "\r\n Lee\" <" + std::string(30, 'a') +
                                     " x@example.org>, \tz@x.org\r\n\r\n");
}

TEST(HeadAndBody, SplitsAfterTheFirstBlankLine) {
  struct Case {
    const char* name;
    std::string raw, head;
  };
  const std::vector<Case> cases = {
      {"CRLF", "A: 1\r\n\r\nbody\r\n\r\nmore", "A: 1\r\n\r\n"},
      {"LF", "A: 1\n\nbody", "A: 1\n\n"},
      {"CR", "A: 1\r\rbody", "A: 1\r\r"},
      {"continuation kept", "A: 1\r\n 2\r\n\r\nb", "A: 1\r\n 2\r\n\r\n"},
      {"continuation at the start", " A: 1\r\n\r\nb", ""},
      {"no blank line", "A: 1\r\nB: 2", "A: 1\r\nB: 2"},
      {"line without colon kept", "A: 1\r\nno colon\r\nB: 2\r\n\r\nb", "A: 1\r\nno colon\r\nB: 2\r\n\r\n"},
      {"continuation after a non-field", "A: 1\r\nno colon\r\n cont\r\n\r\nb", "A: 1\r\nno colon\r\n"},
      {"name with a space ends at its continuation", "A B: 1\r\n x\r\n\r\n", "A B: 1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [head, body] = head_and_body(c.raw);
    EXPECT_EQ(head, c.head);
    EXPECT_EQ(std::string(head) + std::string(body), c.raw);
  }
}

TEST(HeaderFields, CountsAndReadsFields) {
  const std::string block =
      "Content-Type: text/plain\r\ncontent-type : text/html\r\n Content-Type: folded\r\n: x\r\n"
      "Subject:  one \r\n\t two  \r\n   three\r\nX: 1\r\n\r\n";
  EXPECT_EQ(field_count(block, "CONTENT-TYPE"), 2u);
  EXPECT_EQ(field_count(block, ""), 0u);
  EXPECT_EQ(field_value(block, "subject"), "one two three");
  EXPECT_EQ(field_value(block, "content-type"), "text/plain");
  EXPECT_EQ(field_value(block, "missing"), std::nullopt);
}

TEST(MimeToken, SkipsCommentsAndStopsAtSpecials) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {"nested comment", " (a (b) \\) c) text/plain", "text"},
      {"only white space and comments", " \t(x)\r\n ", std::nullopt},
      {"stops at =", "name=value", "name"},
      {"stops at ;", "mixed;b", "mixed"},
      {"a special first", "/x", std::nullopt},
      {"unclosed comment", "(abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = mime_token(c.text, c.text.size(), 0);
    if (!c.token) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, *c.token);
    EXPECT_EQ(c.text.substr(got->second - got->first.size(), got->first.size()), *c.token);
  }
}

TEST(MimeBoundary, PrefersExtendedThenSectionsThenPlain) {
  struct Case {
    const char* name;
    MimeParams params;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"plain", {{"Boundary", "abc"}, {"boundary", "second"}}, "abc"},
      {"extended wins", {{"boundary", "p"}, {"boundary*0", "s"}, {"BOUNDARY*", "utf-8'en'e%41"}}, "eA"},
      {"sections over plain", {{"boundary", "p"}, {"boundary*1", "b"}, {"boundary*0", "a"}}, "ab"},
      {"encoded sections", {{"boundary*0*", "us-ascii''x%2D"}, {"boundary*+1*", "y%2dz"}}, "x-y-z"},
      {"section number not decimal", {{"boundary*x", "no"}, {"boundary", "p"}}, "p"},
      {"none", {{"charset", "utf-8"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mime_boundary(c.params), c.want);
  }
}

TEST(Rfc2231, DecodesPercentsAndDropsTheCharset) {
  EXPECT_EQ(rfc2231("utf-8'en'%48%65llo", true), "Hello");
  EXPECT_EQ(rfc2231("utf-8'en'", true), "");
  EXPECT_EQ(rfc2231("a%4", false), "a%4");
  EXPECT_EQ(rfc2231("a%zz%", false), "a%zz%");
  EXPECT_EQ(rfc2231("no'apostrophes%2a", true), "no'apostrophes*");
  EXPECT_EQ(rfc2231("x'y'%41", false), "x'y'A");
}

TEST(WithoutBcc, RemovesBlindCopiesAtTopLevel) {
  struct Case {
    const char* name;
    std::string raw, want;
  };
  const std::vector<Case> cases = {
      {"any case, space before colon, continuation",
       "To: a@x\r\nBCC : b@x,\r\n c@x\r\nbcc:d@x\r\nResent-Bcc: e@x\r\n\tf@x\r\nX-Bcc: kept\r\n\r\nBcc: body\r\n",
       "To: a@x\r\nX-Bcc: kept\r\n\r\nBcc: body\r\n"},
      {"plain text body kept", "Bcc: z\n\nline\n\xff\n", "\nline\n\xff\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(without_bcc(c.raw, 1), c.want);
  }
}

std::string inner(std::string_view extra = "") {
  return "From: a@x\r\nBcc: secret@x\r\n" + std::string(extra) + "\r\nhello\r\n";
}

TEST(WithoutBcc, WalksEmbeddedMessages) {
  const std::string rfc822 = "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\npreamble\r\n--b1\r\n"
                             "Content-Type: text/plain\r\n\r\ntext\r\n--b1 \t\r\n"
                             "Content-Type: message/rfc822\r\n\r\n" + inner() +
                             "--b1x not a delimiter\r\n--b1--\r\nepilogue Bcc: x\r\n";
  const std::string want = "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\npreamble\r\n--b1\r\n"
                           "Content-Type: text/plain\r\n\r\ntext\r\n--b1 \t\r\n"
                           "Content-Type: message/rfc822\r\n\r\nFrom: a@x\r\n\r\nhello\r\n"
                           "--b1x not a delimiter\r\n--b1--\r\nepilogue Bcc: x\r\n";
  EXPECT_EQ(without_bcc(rfc822, 1), want);

  const std::string encoded = "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n\r\n" + inner();
  EXPECT_EQ(without_bcc(encoded, 1), encoded);

  const std::string digest = "Content-Type: multipart/digest; boundary=d\r\n\r\n--d\r\n\r\n" + inner() +
                             "--d\r\nContent-Type: text/plain\r\n\r\n" + inner() + "--d--\r\n";
  const std::string digest_want = "Content-Type: multipart/digest; boundary=d\r\n\r\n--d\r\n\r\n"
                                  "From: a@x\r\n\r\nhello\r\n--d\r\nContent-Type: text/plain\r\n\r\n" +
                                  inner() + "--d--\r\n";
  EXPECT_EQ(without_bcc(digest, 1), digest_want);

  const std::string unreadable = "Content-Type: multipart/mixed; boundary=\"open\r\n\r\n--open\r\n\r\n" + inner();
  EXPECT_EQ(without_bcc(unreadable, 1), unreadable);
}

TEST(WithoutBcc, StopsAtTheDepthLimit) {
  // Each level: a message whose body is an embedded message.
  std::string raw = "Bcc: deepest\r\n\r\nend\r\n";
  for (int i = 0; i < 40; ++i) raw = "Content-Type: message/rfc822\r\nBcc: b\r\n\r\n" + raw;
  const std::string out = without_bcc(raw, 1);
  std::size_t kept = 0;
  for (std::size_t at = out.find("Bcc:"); at != std::string::npos; at = out.find("Bcc:", at + 1)) ++kept;
  // The messages rewritten at depths 1 to 32 lose their field; the nine
  // below them are copied as they are.
  EXPECT_EQ(kept, 9u);
  EXPECT_TRUE(out.starts_with("Content-Type: message/rfc822\r\n\r\nContent-Type: message/rfc822\r\n\r\n"));
}

}  // namespace
}  // namespace orvel_mail
