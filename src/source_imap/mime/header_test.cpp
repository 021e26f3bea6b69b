#include "source_imap/mime/header.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_text/utf8.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/mime/header_text.hpp"

namespace source_imap::mime {
namespace {

using orvel_source::Actor;
using orvel_source::Change;

constexpr std::string_view kText = R"(("TEXT" "PLAIN" ("CHARSET" "utf-8") NIL NIL "7bit" 12 1))";

struct Fetch {
  std::string header;
  bool with_header = true;
  std::string flags = "()";
  std::string internal_date;
  std::string structure = std::string(kText);
  std::string size;
};

// The items of one FETCH response, as the response reader gives them.
std::vector<wire::FetchItem> items(const Fetch& f) {
  std::string line = "* 1 FETCH (UID 7 FLAGS " + f.flags;
  if (!f.internal_date.empty()) line += " INTERNALDATE \"" + f.internal_date + "\"";
  if (!f.size.empty()) line += " RFC822.SIZE " + f.size;
  if (!f.structure.empty()) line += " BODYSTRUCTURE " + f.structure;
  if (f.with_header) line += " BODY[HEADER]<0> {" + std::to_string(f.header.size()) + "}\r\n" + f.header;
  line += ")\r\n";
  auto r = wire::decode_whole(line);
  EXPECT_TRUE(r.has_value()) << line.substr(0, 300);
  if (!r) return {};
  return std::get<wire::Data>(*r).items;
}

struct Read {
  orvel_source::Conversation conversation;
  orvel_source::Entry entry;
  orvel_source::MailHeaders headers;
  Change::Link link;
  std::optional<std::string> problem;
};

Read read(const Fetch& f, std::optional<std::string> trusted = std::nullopt) {
  Read out;
  auto changes = header(trusted, "acct", "acct:box:SU5CT1g", 9, items(f));
  EXPECT_TRUE(changes.has_value());
  if (!changes) return out;
  EXPECT_TRUE(changes->size() == 4 || changes->size() == 5);
  if (changes->size() < 4) return out;
  out.conversation = std::get<Change::Conversation>((*changes)[0].v).value;
  out.entry = std::get<Change::Entry>((*changes)[1].v).value;
  const auto& h = std::get<Change::Headers>((*changes)[2].v);
  EXPECT_EQ(h.entry, out.entry.id);
  out.headers = h.headers;
  out.link = std::get<Change::Link>((*changes)[3].v);
  if (changes->size() == 5) {
    const auto& p = std::get<Change::Problem>((*changes)[4].v);
    EXPECT_EQ(p.entry, out.entry.id);
    out.problem = p.reason;
  }
  return out;
}

const std::string kEntry = "acct:box:SU5CT1g:9:7";

TEST(MimeHeader, AWholeHeaderBecomesItsChanges) {
  const Read r = read({.header =
                           "From: Ann Example <ann@example.com>\r\n"
                           "To: bob@example.org, \"Carl\" <carl@example.org>\r\n"
                           "Cc: Team: dee@example.org, eve@example.org;\r\n"
                           "Reply-To: \"Ann \\\"Boss\\\"\" <reply@example.com>, reply2@example.com\r\n"
                           "Subject: =?utf-8?Q?caf=C3=A9?= time\r\n"
                           "Date: Tue, 01 Aug 2023 10:00:00 +0000\r\n"
                           "Message-ID: <own@example.com>\r\n"
                           "References: <a@x> <b@x>\r\n"
                           "In-Reply-To: <b@x>\r\n"
                           "List-Unsubscribe: <https://example.com/u>\r\n"
                           "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"
                           "Delivered-To: bob@example.org\r\n"
                           "\r\n",
                       .flags = "(\\Seen \\Flagged)",
                       .size = "1234"});
  EXPECT_EQ(r.problem, std::nullopt);
  EXPECT_EQ(r.entry.id, kEntry);
  EXPECT_EQ(r.entry.author, (Actor{"Ann Example", "ann@example.com"}));
  EXPECT_EQ(r.entry.to, (std::vector<Actor>{{"bob@example.org", "bob@example.org"}, {"Carl", "carl@example.org"}}));
  EXPECT_EQ(r.entry.cc, (std::vector<Actor>{{"dee@example.org", "dee@example.org"}, {"eve@example.org", "eve@example.org"}}));
  EXPECT_EQ(r.entry.boxes, std::vector<std::string>{"acct:box:SU5CT1g"});
  EXPECT_EQ(r.entry.size_estimate, 1234u);
  EXPECT_EQ(r.entry.date_ms, 1690884000000);
  EXPECT_FALSE(r.entry.unread);
  EXPECT_TRUE(r.entry.starred);
  EXPECT_EQ(r.entry.preview, "");
  ASSERT_EQ(r.entry.parts.size(), 1u);
  EXPECT_EQ(r.entry.parts[0].id, "1:text/plain:7bit:utf-8");
  EXPECT_EQ(r.conversation.id, alias_key("acct", "a@x"));
  EXPECT_EQ(r.conversation.title, "caf\u00e9 time");
  EXPECT_EQ(r.conversation.category, "People");
  EXPECT_EQ(r.conversation.last_ms, r.entry.date_ms);
  EXPECT_FALSE(r.conversation.team);
  EXPECT_EQ(r.entry.conversation, r.conversation.id);
  EXPECT_EQ(r.link.entry, r.conversation.id);
  EXPECT_EQ(r.link.keys, (std::vector<std::string>{alias_key("acct", "a@x"), alias_key("acct", "b@x"),
                                                   alias_key("acct", "own@example.com")}));
  EXPECT_EQ(r.headers.mid, "own@example.com");
  EXPECT_EQ(r.headers.refs, (std::vector<std::string>{"a@x", "b@x", "b@x"}));
  EXPECT_EQ(r.headers.reply_to,
            (std::vector<std::string>{"Ann Boss <reply@example.com>", "reply2@example.com"}));
  EXPECT_EQ(r.headers.subject, "caf\u00e9 time");
  EXPECT_EQ(r.headers.unsub, "<https://example.com/u>");
  EXPECT_TRUE(r.headers.unsub_post);
  EXPECT_EQ(r.headers.delivery.delivered_to, std::vector<std::string>{"bob@example.org"});
  EXPECT_TRUE(r.headers.signals.known);
  EXPECT_TRUE(r.headers.signals.unsubscribe);
  EXPECT_EQ(r.headers.auth, std::nullopt);
}


TEST(MimeHeader, UidAndFlagsAreRequired) {
  const auto uid_less = wire::decode_whole("* 1 FETCH (FLAGS ())\r\n");
  const auto flag_less = wire::decode_whole("* 1 FETCH (UID 7)\r\n");
  ASSERT_TRUE(uid_less && flag_less);
  for (const auto* r : {&*uid_less, &*flag_less}) {
    const auto changes = header(std::nullopt, "acct", "f", 1, std::get<wire::Data>(*r).items);
    ASSERT_FALSE(changes.has_value());
    EXPECT_TRUE(std::holds_alternative<orvel_source::SourceError::Protocol>(changes.error().v));
  }
  struct Case {
    std::string name, flags;
    bool unread, starred;
  };
  const std::vector<Case> cases = {
      {"seen and flagged", "(\\Seen \\Flagged)", false, true},
      {"empty", "()", true, false},
      {"other letter case", "(\\SEEN \\flagged)", false, true},
      {"keywords only", "($Junk \\Answered)", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = read({.header = "Subject: x\r\n\r\n", .flags = c.flags});
    EXPECT_EQ(r.entry.unread, c.unread);
    EXPECT_EQ(r.entry.starred, c.starred);
  }
}

TEST(MimeHeader, HeaderBytesAndTheirReasons) {
  const std::string line(99, 'a');
  std::string big = "Subject: big\r\n";
  while (big.size() < kHeaderLimit + 1) big += "X-Pad: " + line + "\r\n";
  struct Case {
    std::string name;
    Fetch fetch;
    std::optional<std::string> problem;
    std::string title;
  };
  std::string exact = "Subject: exact\r\nX-Pad: ";
  exact += std::string(kHeaderLimit - exact.size() - 2, 'p') + "\r\n";
  const std::vector<Case> cases = {
      {"exactly the limit", {.header = exact}, std::nullopt, "exact"},
      {"one byte more", {.header = exact + "X"}, "headerTooLarge", "exact"},
      {"many lines", {.header = big}, "headerTooLarge", "big"},
      {"one long line without a line feed", {.header = "Subject: " + std::string(kHeaderLimit, 's')},
       "headerTooLarge", "s"},
      {"cut and encrypted", {.header = "Content-Type: multipart/encrypted; p=1\r\n" + big}, "headerTooLarge",
       "big"},
      {"8-bit bytes", {.header = "Subject: caf\xE9 \x80 \x81\r\n\r\n"}, std::nullopt,
       "caf\u00e9 \u20ac \u0081"},
      {"a character split across encoded words",
       {.header = "Subject: =?utf-8?B?4oI=?= =?utf-8?B?rA==?=\r\n\r\n"}, std::nullopt, "\u20ac"},
      {"broken base64 word", {.header = "Subject: =?utf-8?B?!!!?= x\r\n\r\n"}, std::nullopt, " x"},
      {"unknown charset", {.header = "Subject: =?x-none?Q?abc?= tail\r\n\r\n"}, std::nullopt, "abc tail"},
      {"unterminated encoded word", {.header = "Subject: =?utf-8?Q?caf=C3=A9\r\n\r\n"}, std::nullopt,
       "=?utf-8?Q?caf=C3=A9"},
      {"only headers, no blank line", {.header = "Subject: only\r\nFrom: a@b.c"}, std::nullopt, "only"},
      {"no header section", {.with_header = false}, "unreadableHeader", "(no subject)"},
      {"not a header", {.header = "garbage\r\n\r\n"}, "unreadableHeader", "(no subject)"},
      {"empty subject", {.header = "Subject:\r\n\r\n"}, std::nullopt, ""},
      {"no subject", {.header = "From: a@b.c\r\n\r\n"}, std::nullopt, "(no subject)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = read(c.fetch);
    EXPECT_EQ(r.problem, c.problem);
    // A one-letter title stands for the start of a long one.
    if (c.title.size() == 1) {
      EXPECT_EQ(r.conversation.title.substr(0, 1), c.title);
    } else {
      EXPECT_EQ(r.conversation.title, c.title);
    }
    EXPECT_TRUE(orvel_text::valid_utf8(r.conversation.title));
  }
}

}  // namespace
}  // namespace source_imap::mime
