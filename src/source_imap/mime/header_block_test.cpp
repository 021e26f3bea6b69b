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

// Blocks put together from lines that the parser reads in different ways;
// the parser's answer is the same whether it is given the whole block or
// only its lines.
TEST(MimeHeaderBlock, ReadingTheParserLinesGivesTheWholeBlocksAnswer) {
  const std::vector<std::string> pool = {
      "Subject: Lunch on Friday?\r\n",
      "Subject: =?utf-8?q?Caf=C3=A9?= and more\r\n",
      "subject: second\r\n",
      "From: =?utf-8?q?=C3=89mile?= Roux <emile@example.fr>\r\n",
      "From: \"Last, First\" <first@example.com>, other@example.org\r\n",
      "To: Alice Example <alice@example.org>\r\n",
      "To: undisclosed-recipients:;\r\n",
      "Cc: team: a@x.y, b@x.y;\r\n",
      "Bcc: hidden@example.net\r\n",
      "Reply-To: reply+abcdefghijklmnop@example.com\r\n",
      "Date: Sat, 12 Dec 2026 11:28:56 +0000\r\n",
      "Date: 1 Jan 99 00:00 EST\r\n",
      "Message-ID: <c3999.s7@example.fr>\r\n",
      "Message-Id: <second@example.fr>\r\n",
      "In-Reply-To: <parent@example.com>\r\n",
      "References: <a@x> <b@x>\r\n <c@x>\r\n",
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
      "X-Folded-Blank: a\r\n \r\n",
      "X Space: 1\r\n",
      "garbage\r\n",
      " leading fold\r\n",
      "From mbox line\r\n",
      "X-Bare-CR: a\rb\r\n",
      "X-Eight-Bit: caf\xc3\xa9\r\n",
      "\r\n",
      "body text\r\n",
  };
  // A fixed sequence, so that a failure repeats.
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int narrowed = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string block;
    const std::size_t lines = 1 + next() % 12;
    for (std::size_t k = 0; k < lines; ++k) block += pool[next() % pool.size()];
    if (next() % 2 == 0) block += "\r\n";
    SCOPED_TRACE(block);
    if (parser_lines(block)) ++narrowed;
    ASSERT_EQ(read_header_block(block), read_whole_header_block(block));
  }
  EXPECT_GT(narrowed, 1000);
}

}  // namespace header_block_test
}  // namespace source_imap::mime
