#include "source_imap/mime/header_block.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace source_imap::mime {
namespace header_block_test {

using namespace std::string_literals;

TEST(MimeHeaderBlock, ParserLinesLeaveOutOnlyPlainFieldsNotRead) {
  struct Case {
    std::string name, block;
    std::optional<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"only fields read", "From: a@b.c\r\nSubject: x\r\n\r\n", std::nullopt},
      {"the first field stays", "X-A: 1\r\nSubject: x\r\nX-B: 2\r\n\r\n", "X-A: 1\r\nSubject: x\r\n\r\n"},
      {"folded lines go with their field",
       "Subject: a\r\n b\r\nReceived: from x\r\n\tby y\r\nDate: Sat, 01 Jan 2000 00:00:00 +0000\r\n\r\n",
       "Subject: a\r\n b\r\nDate: Sat, 01 Jan 2000 00:00:00 +0000\r\n\r\n"},
      {"names of any case", "To: a@b.c\r\nCONTENT-TYPE: text/plain\r\nMESSAGE-ID: <m@x>\r\n\r\n",
       "To: a@b.c\r\nMESSAGE-ID: <m@x>\r\n\r\n"},
      {"from a line that is no field on, everything",
       "To: a@b.c\r\nX-A: 1\r\ngarbage\r\nX-B: 2\r\n\r\nbody\r\n", "To: a@b.c\r\ngarbage\r\nX-B: 2\r\n\r\nbody\r\n"},
      {"a folded line of white space stops the leaving out",
       "To: a@b.c\r\nX-A: 1\r\nX-B: 2\r\n \r\nSubject: x\r\n\r\n", "To: a@b.c\r\nX-B: 2\r\n \r\nSubject: x\r\n\r\n"},
      {"a name with a space stops it", "To: a@b.c\r\nX-A: 1\r\nX B: 2\r\nX-C: 3\r\n\r\n",
       "To: a@b.c\r\nX B: 2\r\nX-C: 3\r\n\r\n"},
      {"line feeds alone", "To: a@b.c\nX-A: 1\nSubject: x\n\n", "To: a@b.c\nSubject: x\n\n"},
      {"no end of line after the last field", "To: a@b.c\r\nX-A: 1\r\nX-B: 2", "To: a@b.c\r\nX-B: 2"},
      {"a carriage return inside a line", "To: a@b.c\r\nX-A: 1\r\nX-B: 2\r3\r\n\r\n",
       "To: a@b.c\r\nX-B: 2\r3\r\n\r\n"},
      {"a NUL anywhere", "To: a@b.c\r\nX-A: 1\r\nX-B: \0\r\n\r\n"s, std::nullopt},
      {"nothing to leave out", "garbage\r\nX-A: 1\r\n\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parser_lines(c.block), c.lines);
  }
}

// Blocks put together from lines that the parser reads in different ways:
// fields of the simplest forms, which are read without the parser's
// message, others close to them, and lines that are no plain fields. The
// answer is the same as the parser's of the whole block.
TEST(MimeHeaderBlock, ReadingTheParserLinesGivesTheWholeBlocksAnswer) {
  const std::vector<std::string> fields = {
      "Subject: Lunch on Friday?\r\n",
      "Subject: Re: [list] Hello, world! (2) #3 \"q\" <x>\r\n",
      "Subject: trailing space \r\n",
      "Subject: two  spaces\r\n",
      "Subject: tab\there\r\n",
      "Subject:\r\n",
      "Subject: =?utf-8?q?Caf=C3=A9?= and more\r\n",
      "Subject: =?UTF-8?Q?Caf=c3=a9_au_lait?=\r\n",
      "Subject: Re: =?utf-8?b?Q2Fmw6kgYXUgbGFpdA==?= tomorrow\r\n",
      "Subject: =?utf-8?b?Q2Fmw6k=?=\r\n",
      "Subject: =?utf-8?b?Q2Fmw6l=?=\r\n",
      "Subject: =?utf-8?b?Q2Fmw6k?=\r\n",
      "Subject: =?utf-8?q?a?= =?utf-8?q?b?=\r\n",
      "Subject: =?utf-8?q?a?= =?iso-8859-1?q?=E9?=\r\n",
      "Subject: =?iso-8859-1?q?caf=E9?=\r\n",
      "Subject: =?utf-8?q?=FF=FE?=\r\n",
      "Subject: =?utf-8?q?tab=09in?=\r\n",
      "Subject: =?utf-8?q?_lead?=\r\n",
      "Subject: =?utf-8?q?two__spaces?=\r\n",
      "Subject: =?utf-8?q?bad=G1?=\r\n",
      "Subject: =?utf-8?q?end=?=\r\n",
      "Subject: =?utf-8?q?q=3Fmark?=\r\n",
      "Subject: =?utf-8?q?dot.comma,?=\r\n",
      "Subject: word=?utf-8?q?inside?=word\r\n",
      "Subject: =?utf-8?q?unclosed\r\n",
      "Subject: =?utf-8*en?q?lang?=\r\n",
      "Subject: =?utf-8?q\?\?=\r\n",
      "Subject: =?utf-8?q?=E2=82=AC_100?= (\"quoted\")\r\n",
      "From: =?utf-8?q?Ren=C3=A9e?= <renee@example.fr>\r\n",
      "From: =?utf-8?b?w4ltaWxl?= Roux <emile@example.fr>, =?utf-8?q?=C3=85sa?= <asa@example.se>\r\n",
      "From: =?utf-8?q?Last=2C_First?= <lf@example.com>\r\n",
      "From: =?utf-8?q?Quote=22d?= <q@example.com>\r\n",
      "To: Bob =?utf-8?q?M=C3=BCller?= <bob@example.de>\r\n",
      "To: =?utf-8?q?a?= =?utf-8?q?b?= <ab@example.de>\r\n",
      "Cc: =?utf-8?q?x=40y?= <xy@example.com>\r\n",
      "subject: second\r\n",
      "Subject: folded\r\n  on\r\n",
      "From: =?utf-8?q?=C3=89mile?= Roux <emile@example.fr>\r\n",
      "From: \"Last, First\" <first@example.com>, other@example.org\r\n",
      "From: J. Smith <j@example.com>\r\n",
      "From: Emile Roux <emile@example.fr>\r\n",
      "From: a@xn--bcher-kva.example\r\n",
      "From: Bob <bob@-bad.example>\r\n",
      "FROM: bare@example.com\r\n",
      "To: Alice Example <alice@example.org>\r\n",
      "To: a@x.y,b@x.y\r\n",
      "To: a@x.y, Bob 2 <b@x.y>, c.d+e@mail.example.co.uk\r\n",
      "To: A  B <a@x.y>\r\n",
      "To: <angle@example.com>\r\n",
      "To: undisclosed-recipients:;\r\n",
      "Cc: team: a@x.y, b@x.y;\r\n",
      "Cc: Ann <ann@example.com>, bob@example.com, Carl D <c.d@mail.example.co.uk>\r\n",
      "Cc: a@b\r\n",
      "Bcc: x_y+z@sub-domain.example\r\n",
      "Bcc: hidden@example.net (comment)\r\n",
      "Reply-To: reply+abcdefghijklmnop@example.com\r\n",
      "Reply-To: a..b@example.com\r\n",
      "Date: Sat, 12 Dec 2026 11:28:56 +0000\r\n",
      "Date: Thu, 29 Feb 2024 23:59:59 -1200\r\n",
      "Date: Mon, 29 Feb 2027 10:00:00 +0000\r\n",
      "Date: 5 Mar 2025 01:02:03 +0530\r\n",
      "Date: Sun, 1 Jan 2026 00:00:00 +1400\r\n",
      "Date: Tue, 01 Aug 2023 10:00:00 GMT\r\n",
      "Date: Tue,  1 Aug 2023 10:00:00 +0000\r\n",
      "Date: Tue, 01 Aug 2023 10:00:60 +0000\r\n",
      "Date: Fri, 31 Dec 9999 23:59:59 -0100\r\n",
      "Date: Thu, 01 Jan 1970 00:00:00 +0000\r\n",
      "Date: Sat, 01 Jan 10000 00:00:00 +0000\r\n",
      "Date: 1 Jan 99 00:00 EST\r\n",
      "Date: Xyz, 12 Dec 2026 11:28:56 +0000\r\n",
      "Message-ID: <c3999.s7@example.fr>\r\n",
      "Message-Id: <second@example.fr>\r\n",
      "Message-ID: <no-at-sign>\r\n",
      "Message-ID: <a@b.c> (comment)\r\n",
      "Message-ID: bare@example.fr\r\n",
      "In-Reply-To: <parent@example.com>\r\n",
      "In-Reply-To: <p@x> (comment)\r\n",
      "References: <a@x> <b@x>\r\n <c@x>\r\n",
      "References: <a@x>\r\n\t<b@x>\r\n",
      "References: junk <d@x>\r\n",
      "Content-Type: text/plain; charset=\"utf-8\"\r\n",
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n",
      "Content-Type: multipart/alternative;\r\n\tboundary=\"==x==\"\r\n",
      "Content-Transfer-Encoding: quoted-printable\r\n",
      "Content-Disposition: attachment; filename=a.txt\r\n",
      "MIME-Version: 1.0\r\n",
      "Received: from mx.example.com (mx [192.0.2.1])\r\n\tby in.example.org; Sat, 12 Dec 2026 11:28:56 +0000\r\n",
      "DKIM-Signature: v=1; a=rsa-sha256; d=example.com;\r\n b=abcdef\r\n",
      "List-Unsubscribe: <mailto:u@example.com>\r\n",
      "X-Empty:\r\n",
      "X-Eight-Bit: caf\xc3\xa9\r\n",
  };
  const std::vector<std::string> odd = {
      "X-Folded-Blank: a\r\n \r\n", "X Space: 1\r\n", "garbage\r\n", " leading fold\r\n", "From mbox line\r\n",
      "X-Bare-CR: a\rb\r\n",        "\r\n",          "body text\r\n", "Subject: line feed alone\n",
  };
  // A fixed sequence, so that a failure repeats.
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int narrowed = 0, plain_read = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string block;
    const std::size_t lines = 1 + next() % 12;
    const bool plain = round % 2 == 0;
    for (std::size_t k = 0; k < lines; ++k) {
      const std::size_t pick = next() % (fields.size() + (plain ? 0 : odd.size()));
      block += pick < fields.size() ? fields[pick] : odd[pick - fields.size()];
    }
    if (next() % 4 != 0) block += "\r\n";
    SCOPED_TRACE(block);
    if (parser_lines(block)) ++narrowed;
    const std::optional<HeaderBlock> whole = read_whole_header_block(block);
    if (const std::optional<HeaderBlock> plain = read_plain_header_block(block)) {
      ++plain_read;
      ASSERT_EQ(plain, whole);
    }
    ASSERT_EQ(read_header_block(block), whole);
  }
  EXPECT_GT(narrowed, 2000);
  EXPECT_GT(plain_read, 100);
}

// Blocks of the simplest forms are read without the parser's message, so
// the comparison above must meet them often; these are some.
TEST(MimeHeaderBlock, PlainBlocksReadAsTheParserReadsThem) {
  const std::vector<std::string> blocks = {
      "From: Emile Roux <emile@example.fr>\r\nTo: Alice Example <alice@example.org>\r\n"
      "Date: Sat, 12 Dec 2026 11:28:56 +0000\r\nMessage-ID: <c3999.s7@example.fr>\r\n"
      "Subject: Lunch on Friday?\r\nContent-Type: text/plain; charset=\"utf-8\"\r\n\r\n",
      "Subject: Re: Lunch\r\nIn-Reply-To: <c3999.s7@example.fr>\r\nReferences: <a@x>\r\n <c3999.s7@example.fr>\r\n"
      "Cc: Ann <ann@example.com>, bob@example.com\r\nDate: 5 Mar 2025 01:02:03 -0530\r\n\r\n",
      "X-Only: field\r\n\r\n",
      "From: =?utf-8?q?=C3=89mile?= Roux <emile@example.fr>\r\nSubject: =?utf-8?b?Q2Fmw6kgYXUgbGFpdA==?= ok\r\n\r\n",
      "Bcc: hidden@example.net\r\nReply-To: reply+abcdefghijklmnop@example.com\r\n",
  };
  for (const std::string& b : blocks) {
    SCOPED_TRACE(b);
    const std::optional<HeaderBlock> whole = read_whole_header_block(b);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(read_plain_header_block(b), whole);
  }
  const std::optional<HeaderBlock> first = read_plain_header_block(blocks[0]);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->subject, "Lunch on Friday?");
  EXPECT_EQ(first->date_seconds, 1797074936);
  ASSERT_EQ(first->from.size(), 1U);
  EXPECT_EQ(first->from[0].name, "Emile Roux");
  EXPECT_EQ(first->from[0].address, "emile@example.fr");
  EXPECT_EQ(first->message_id, "c3999.s7@example.fr");
}

}  // namespace header_block_test
}  // namespace source_imap::mime
