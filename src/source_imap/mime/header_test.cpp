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

constexpr std::string_view kTextStructure =
    R"(("TEXT" "PLAIN" ("CHARSET" "utf-8") NIL NIL "7bit" 12 1))";

struct HeaderFetch {
  std::string header;
  bool with_header = true;
  std::string flags = "()";
  std::string internal_date;
  std::string structure = std::string(kTextStructure);
  std::string size;
};

// The items of one FETCH response, as the response reader gives them.
std::vector<wire::FetchItem> fetch_items(const HeaderFetch& f) {
  std::string line = "* 1 FETCH (UID 7 FLAGS " + f.flags;
  if (!f.internal_date.empty()) line += " INTERNALDATE \"" + f.internal_date + "\"";
  if (!f.size.empty()) line += " RFC822.SIZE " + f.size;
  if (!f.structure.empty()) line += " BODYSTRUCTURE " + f.structure;
  if (f.with_header)
    line += " BODY[HEADER]<0> {" + std::to_string(f.header.size()) + "}\r\n" + f.header;
  line += ")\r\n";
  auto r = wire::decode_whole(line);
  EXPECT_TRUE(r.has_value()) << line.substr(0, 300);
  if (!r) return {};
  return std::get<wire::Data>(*r).items;
}

struct HeaderRead {
  orvel_source::Conversation conversation;
  orvel_source::Entry entry;
  orvel_source::MailHeaders headers;
  Change::Link link;
  std::optional<std::string> problem;
};

HeaderRead read_header(const HeaderFetch& f, std::optional<std::string> trusted = std::nullopt) {
  HeaderRead out;
  auto changes = header(trusted, "acct", "acct:box:SU5CT1g", 9, fetch_items(f));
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

const std::string kHeaderEntry = "acct:box:SU5CT1g:9:7";

TEST(MimeHeader, AWholeHeaderBecomesItsChanges) {
  const HeaderRead r = read_header(
      {.header = "From: Ann Example <ann@example.com>\r\n"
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
  EXPECT_EQ(r.entry.id, kHeaderEntry);
  EXPECT_EQ(r.entry.author, (Actor{"Ann Example", "ann@example.com"}));
  EXPECT_EQ(r.entry.to, (std::vector<Actor>{{"bob@example.org", "bob@example.org"},
                                            {"Carl", "carl@example.org"}}));
  EXPECT_EQ(r.entry.cc, (std::vector<Actor>{{"dee@example.org", "dee@example.org"},
                                            {"eve@example.org", "eve@example.org"}}));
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
  EXPECT_EQ(r.link.keys,
            (std::vector<std::string>{alias_key("acct", "a@x"), alias_key("acct", "b@x"),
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
    const HeaderRead r = read_header({.header = "Subject: x\r\n\r\n", .flags = c.flags});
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
    HeaderFetch fetch;
    std::optional<std::string> problem;
    std::string title;
  };
  std::string exact = "Subject: exact\r\nX-Pad: ";
  exact += std::string(kHeaderLimit - exact.size() - 2, 'p') + "\r\n";
  const std::vector<Case> cases = {
      {"exactly the limit", {.header = exact}, std::nullopt, "exact"},
      {"one byte more", {.header = exact + "X"}, "headerTooLarge", "exact"},
      {"many lines", {.header = big}, "headerTooLarge", "big"},
      {"one long line without a line feed",
       {.header = "Subject: " + std::string(kHeaderLimit, 's')},
       "headerTooLarge",
       "s"},
      {"cut and encrypted",
       {.header = "Content-Type: multipart/encrypted; p=1\r\n" + big},
       "headerTooLarge",
       "big"},
      {"8-bit bytes",
       {.header = "Subject: caf\xE9 \x80 \x81\r\n\r\n"},
       std::nullopt,
       "caf\u00e9 \u20ac \u0081"},
      {"a character split across encoded words",
       {.header = "Subject: =?utf-8?B?4oI=?= =?utf-8?B?rA==?=\r\n\r\n"},
       std::nullopt,
       "\u20ac"},
      {"broken base64 word", {.header = "Subject: =?utf-8?B?!!!?= x\r\n\r\n"}, std::nullopt, " x"},
      {"unknown charset",
       {.header = "Subject: =?x-none?Q?abc?= tail\r\n\r\n"},
       std::nullopt,
       "abc tail"},
      {"unterminated encoded word",
       {.header = "Subject: =?utf-8?Q?caf=C3=A9\r\n\r\n"},
       std::nullopt,
       "=?utf-8?Q?caf=C3=A9"},
      {"only headers, no blank line",
       {.header = "Subject: only\r\nFrom: a@b.c"},
       std::nullopt,
       "only"},
      {"no header section", {.with_header = false}, "unreadableHeader", "(no subject)"},
      {"not a header", {.header = "garbage\r\n\r\n"}, "unreadableHeader", "(no subject)"},
      {"empty subject", {.header = "Subject:\r\n\r\n"}, std::nullopt, ""},
      {"no subject", {.header = "From: a@b.c\r\n\r\n"}, std::nullopt, "(no subject)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeaderRead r = read_header(c.fetch);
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

TEST(MimeHeader, IdentifiersMakeTheThreadKeys) {
  const auto key = [](const std::string& id) { return alias_key("acct", id); };
  std::string many;
  for (int i = 0; i < 200; ++i) many += " <id" + std::to_string(i) + "@x>";
  std::vector<std::string> first129, first64;
  for (int i = 0; i < 129; ++i) first129.push_back(key("id" + std::to_string(i) + "@x"));
  for (int i = 0; i < 64; ++i) first64.push_back("id" + std::to_string(i) + "@x");
  const std::string long998 = std::string(994, 'l') + "@x.y", long999 = "m" + long998;
  struct Case {
    std::string name, header;
    std::string conversation;
    std::vector<std::string> keys;
    std::string mid;
  };
  const std::vector<Case> cases = {
      {"references, reply and own id",
       "References: <a@x> <b@x>\r\nIn-Reply-To: <b@x>\r\nMessage-ID: <c@x>\r\nSubject: Re: long "
       "enough\r\n\r\n",
       key("a@x"),
       {key("a@x"), key("b@x"), key("c@x")},
       "c@x"},
      {"own id repeated in the references",
       "References: <c@x>\r\nMessage-ID: <c@x>\r\n\r\n",
       key("c@x"),
       {key("c@x")},
       "c@x"},
      {"two Message-ID fields: the parser keeps one",
       "Message-ID: <first@x>\r\nMessage-ID: <second@x>\r\nSubject: Hello there\r\n\r\n",
       key("second@x"),
       {key("second@x"), "acct:subject:o:hello there"},
       "second@x"},
      {"200 references", "References:" + many + "\r\nMessage-ID: <own@x>\r\n\r\n", key("id0@x"),
       first129, "own@x"},
      {"identifier of 999 bytes skipped, 998 used",
       "References: <" + long999 + ">\r\nMessage-ID: <" + long998 + ">\r\n\r\n",
       key(long998),
       {key(long998)},
       long998},
      {"no identifiers, reply subject",
       "Subject: Re: Hello  World\r\n\r\n",
       kHeaderEntry + ":t",
       {"acct:subject:r:hello world"},
       ""},
      {"no identifiers, short subject", "Subject: Re: ab\r\n\r\n", kHeaderEntry + ":t", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeaderRead r = read_header({.header = c.header});
    EXPECT_EQ(r.problem, std::nullopt);
    EXPECT_EQ(r.conversation.id, c.conversation);
    EXPECT_EQ(r.entry.conversation, c.conversation);
    EXPECT_EQ(r.link.entry, c.conversation);
    EXPECT_EQ(r.link.keys, c.keys);
    EXPECT_EQ(r.headers.mid, c.mid);
  }
  const HeaderRead capped =
      read_header({.header = "References:" + many + "\r\nIn-Reply-To: <r@x>\r\n\r\n"});
  EXPECT_EQ(capped.headers.refs, first64);
}

TEST(MimeHeader, MessageTime) {
  struct Case {
    std::string name, header, internal_date;
    int64_t ms;
  };
  const std::vector<Case> cases = {
      {"internal date wins", "Date: Tue, 01 Aug 2023 10:00:00 +0000\r\n\r\n",
       "17-Jul-1996 02:44:25 -0700", 837596665000},
      {"Date field", "Date: Tue, 01 Aug 2023 10:00:00 +0200\r\n\r\n", "", 1690876800000},
      {"year 10000", "Date: Sat, 01 Jan 10000 00:00:00 +0000\r\n\r\n", "", 0},
      {"past the last instant kept", "Date: Fri, 31 Dec 9999 23:59:59 -0100\r\n\r\n", "", 0},
      {"no Date", "Subject: x\r\n\r\n", "", 0},
      {"unreadable header, internal date", "garbage\r\n\r\n", "01-Jan-1970 00:00:01 +0000", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeaderRead r = read_header({.header = c.header, .internal_date = c.internal_date});
    EXPECT_EQ(r.entry.date_ms, c.ms);
    EXPECT_EQ(r.conversation.last_ms, c.ms);
  }
}

TEST(MimeHeader, EncryptionAndStructure) {
  struct Case {
    std::string name, header, structure;
    std::optional<std::string> problem;
    std::string first_part;
  };
  const std::string text(kTextStructure);
  const std::vector<Case> cases = {
      {"multipart/encrypted in any case", "Content-Type: MultiPart/Encrypted; protocol=x\r\n\r\n",
       text, "encrypted", "1:text/plain:7bit:utf-8"},
      {"signed S/MIME", "Content-Type: application/pkcs7-mime; smime-type=signed-data\r\n\r\n",
       text, std::nullopt, "1:text/plain:7bit:utf-8"},
      {"enveloped S/MIME",
       "Content-Type: application/pkcs7-mime; smime-type=enveloped-data\r\n\r\n", text, "encrypted",
       "1:text/plain:7bit:utf-8"},
      {"no structure", "Subject: x\r\n\r\n", "", "unreadableStructure", "1:text/plain:8bit:utf-8"},
      {"encrypted without structure", "Content-Type: multipart/encrypted\r\n\r\n", "", "encrypted",
       "1:text/plain:8bit:utf-8"},
      {"structure with a type that is not a token", "Subject: x\r\n\r\n",
       R"(("TEXT" "PL AIN" NIL NIL NIL "7bit" 1 1))", "unreadableStructure",
       "1:text/plain:8bit:utf-8"},
      {"unreadable header wins", "garbage\r\nContent-Type: multipart/encrypted\r\n\r\n", "",
       "unreadableHeader", "1:text/plain:8bit:utf-8"},
  };
  orvel_source::Part fallback;
  fallback.id = "1:text/plain:8bit:utf-8";
  fallback.mime = "text/plain";
  fallback.charset = "utf-8";
  fallback.estimated = true;
  fallback.downloadable = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeaderRead r = read_header({.header = c.header, .structure = c.structure});
    EXPECT_EQ(r.problem, c.problem);
    ASSERT_FALSE(r.entry.parts.empty());
    EXPECT_EQ(r.entry.parts[0].id, c.first_part);
    if (c.first_part == fallback.id) {
      EXPECT_EQ(r.entry.parts, std::vector<orvel_source::Part>{fallback});
    }
  }
}

TEST(MimeHeader, Addresses) {
  std::string bcc = "Bcc: ";
  for (int i = 0; i < 150; ++i) bcc += (i ? ", u" : "u") + std::to_string(i) + "@x.org";
  struct Case {
    std::string name, header;
    Actor author;
    std::vector<std::string> bcc;
  };
  const std::vector<Case> cases = {
      {"named sender, quoted Bcc name",
       "From: Ann <ann@x.org>\r\nBcc: \"Al \\\"The\\\" <Boss>\" <al@x.org>, al2@x.org, "
       "\"al3@x.org\" <al3@x.org>\r\n\r\n",
       {"Ann", "ann@x.org"},
       {"Al The Boss <al@x.org>", "al2@x.org", "al3@x.org"}},
      {"bare sender address", "From: ann@x.org\r\n\r\n", {"ann@x.org", "ann@x.org"}, {}},
      {"empty From", "From:\r\n\r\n", {"Unknown", std::nullopt}, {}},
      {"group without members",
       "From: undisclosed-recipients:;\r\n\r\n",
       {"Unknown", std::nullopt},
       {}},
      {"encoded display name",
       "From: =?utf-8?Q?Ren=C3=A9?= <r@x.org>\r\n\r\n",
       {"Ren\u00e9", "r@x.org"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeaderRead r = read_header({.header = c.header});
    EXPECT_EQ(r.entry.author, c.author);
    EXPECT_EQ(r.headers.bcc, c.bcc);
  }
  const HeaderRead many = read_header({.header = bcc + "\r\n\r\n"});
  ASSERT_EQ(many.headers.bcc.size(), 100u);
  EXPECT_EQ(many.headers.bcc.back(), "u99@x.org");
}

TEST(MimeHeader, UnsubscribingAndAuthentication) {
  const std::string h =
      "Authentication-Results: mx.example.com; dmarc=pass header.from=example.com\r\n"
      "From: Ann <ann@example.com>\r\n"
      "List-Unsubscribe: <https://example.com/u>,\r\n <mailto:u@example.com>\r\n"
      "List-Unsubscribe: <https://second.example/u>\r\n"
      "List-Unsubscribe-Post: list-unsubscribe=ONE-CLICK\r\n\r\n";
  struct Case {
    std::string name;
    std::optional<std::string> trusted, auth;
  };
  const std::vector<Case> cases = {
      {"trusted provider", "example.com", "example.com"},
      {"another provider", "other.org", std::nullopt},
      {"no trusted domain", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeaderRead r = read_header({.header = h}, c.trusted);
    EXPECT_EQ(r.headers.auth, c.auth);
    EXPECT_EQ(r.headers.unsub, "<https://example.com/u>, <mailto:u@example.com>");
    EXPECT_TRUE(r.headers.unsub_post);
  }
  // A header the parser cannot read still gives the facts of its raw fields.
  const HeaderRead unreadable = read_header({.header = "garbage\r\n" + h}, "example.com");
  EXPECT_EQ(unreadable.problem, "unreadableHeader");
  EXPECT_EQ(unreadable.entry.author, (Actor{"Unknown", std::nullopt}));
  EXPECT_EQ(unreadable.conversation.title, "(no subject)");
  EXPECT_EQ(unreadable.conversation.id, kHeaderEntry + ":t");
  EXPECT_TRUE(unreadable.link.keys.empty());
  EXPECT_EQ(unreadable.headers.unsub, "<https://example.com/u>, <mailto:u@example.com>");
  EXPECT_TRUE(unreadable.headers.unsub_post);
  EXPECT_TRUE(unreadable.headers.signals.known && unreadable.headers.signals.unsubscribe);

  const HeaderRead none = read_header({.header = "Subject: x\r\n\r\n"}, "example.com");
  EXPECT_EQ(none.headers.unsub, std::nullopt);
  EXPECT_FALSE(none.headers.unsub_post);
  EXPECT_EQ(none.headers.auth, std::nullopt);
}

}  // namespace
}  // namespace source_imap::mime
