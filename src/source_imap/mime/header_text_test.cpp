#include "source_imap/mime/header_text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "source_imap/entry_id.hpp"

namespace source_imap::mime {
namespace {

TEST(HeaderText, InvalidUtf8BytesReadAsWindows1252) {
  struct Case {
    std::string name, bytes, text;
  };
  const std::vector<Case> cases = {
      {"valid UTF-8 kept", "Subject: caf\xC3\xA9 \xEF\xBF\xBD",
       "Subject: caf\xC3\xA9 \xEF\xBF\xBD"},
      {"lone 0xE9", "caf\xE9!", "caf\xC3\xA9!"},
      {"lone 0x80", "\x80", "\xE2\x82\xAC"},
      {"unassigned 0x81", "\x81", "\xC2\x81"},
      {"cut sequence mid-text",
       "\xE2\x82"
       "A",
       "\xC3\xA2\xE2\x80\x9A"
       "A"},
      {"incomplete sequence at the end", "ok\xF0\x9F\x98", "ok\xC3\xB0\xC5\xB8\xCB\x9C"},
      {"overlong form", "\xC0\xAF", "\xC3\x80\xC2\xAF"},
      {"surrogate", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_or_1252(c.bytes), c.text);
  }
}

TEST(HeaderText, LongHeadersAreCutAtTheirLastWholeLine) {
  const std::string line(99, 'a');
  std::string lines;
  while (lines.size() < kHeaderLimit + 100) lines += line + "\n";
  struct Case {
    std::string name, raw;
    bool cut;
    std::size_t kept;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", std::string(kHeaderLimit, 'x'), false, kHeaderLimit},
      {"one byte more, no line feed", std::string(kHeaderLimit + 1, 'x'), true, kHeaderLimit},
      {"lines", lines, true, (kHeaderLimit / 100) * 100 - 1},
      {"line feed at the last byte within the limit",
       std::string(kHeaderLimit - 1, 'x') + "\n" + "y", true, kHeaderLimit - 1},
      {"line feed just past the limit", std::string(kHeaderLimit, 'x') + "\n", true, kHeaderLimit},
      {"empty", "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeaderText t = header_text(c.raw);
    EXPECT_EQ(t.cut, c.cut);
    EXPECT_EQ(t.text.size(), c.kept);
    EXPECT_EQ(t.text, c.raw.substr(0, c.kept));
  }
}

TEST(HeaderText, ThreadKeysComeFromIdentifiersThenTheSubject) {
  const auto key = [](const std::string& id) { return alias_key("acct", id); };
  EXPECT_EQ(key("a@b"), "acct:t:" + b64("a@b"));
  const std::string entry = "acct:box:SU5CT1g:7:3";
  struct Case {
    std::string name;
    std::vector<std::string> refs, in_reply_to;
    std::optional<std::string> mid, subject;
    std::string conversation;
    std::vector<std::string> aliases;
  };
  const std::vector<Case> cases = {
      {"references, reply and own id",
       {"a", "b"},
       {"b"},
       "c",
       "Re: x",
       key("a"),
       {key("a"), key("b"), key("c")}},
      {"no identifiers, reply subject",
       {},
       {},
       std::nullopt,
       "Re: Hello  World",
       entry + ":t",
       {"acct:subject:r:hello world"}},
      {"own id and an original subject",
       {},
       {},
       "m",
       "Hello there",
       key("m"),
       {key("m"), "acct:subject:o:hello there"}},
      {"thread subject too short", {}, {}, std::nullopt, "Re: ab", entry + ":t", {}},
      {"no subject", {}, {}, std::nullopt, std::nullopt, entry + ":t", {}},
      {"empty and overlong identifiers skipped",
       {"", std::string(999, 'x')},
       {},
       std::string(998, 'y'),
       "Re: long",
       key(std::string(998, 'y')),
       {key(std::string(998, 'y'))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Threading t = threading("acct", entry, c.refs, c.in_reply_to, c.mid, c.subject);
    EXPECT_EQ(t.conversation, c.conversation);
    EXPECT_EQ(t.aliases, c.aliases);
  }

  std::vector<std::string> many;
  for (int i = 0; i < 200; ++i) many.push_back("id" + std::to_string(i));
  const Threading capped = threading("acct", entry, many, {}, std::string("own"), std::nullopt);
  ASSERT_EQ(capped.aliases.size(), kAliasLimit);
  EXPECT_EQ(capped.aliases.back(), key("id128"));
  EXPECT_EQ(capped.conversation, key("id0"));
}

TEST(HeaderText, EncryptionAndDisplayAddresses) {
  struct Kind {
    std::string type;
    bool encrypted;
  };
  const std::vector<Kind> kinds = {
      {"multipart/encrypted; protocol=\"application/pgp-encrypted\"", true},
      {"application/pkcs7-mime; smime-type=enveloped-data", true},
      {"application/pkcs7-mime; smime-type=signed-data", false},
      {"multipart/signed", false},
      {"", false},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.type);
    EXPECT_EQ(encrypted(k.type), k.encrypted);
  }
  EXPECT_EQ(display_address("Ann \"The\" <Boss>", std::string("ann@x.org")),
            "Ann The Boss <ann@x.org>");
  EXPECT_EQ(display_address("ann@x.org", std::string("ann@x.org")), "ann@x.org");
  EXPECT_EQ(display_address("Ann", std::nullopt), std::nullopt);
}

TEST(HeaderText, MessageTimePrefersTheInternalDate) {
  struct Date {
    std::string text;
    std::optional<int64_t> ms;
  };
  const std::vector<Date> dates = {
      {"17-Jul-1996 02:44:25 -0700", 837596665000},
      {" 7-jul-1996 02:44:25 +0000", 836707465000},
      {"7-Jul-1996 02:44:25 +0000", 836707465000},
      {"01-Jan-1970 00:00:00 +0100", -3600000},
      {"01-Jan-0001 00:00:00 +0000", kEarliestMs},
      {"31-Dec-9999 23:59:59 +0000", kPastLatestMs - 1000},
      {"29-Feb-2023 00:00:00 +0000", std::nullopt},
      {"17-Jux-1996 02:44:25 -0700", std::nullopt},
      {"17-Jul-1996 24:00:00 -0700", std::nullopt},
      {"17-Jul-1996 02:44:25 0700", std::nullopt},
      {"17-Jul-1996 02:44:25 -0700 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Date& d : dates) {
    SCOPED_TRACE(d.text);
    EXPECT_EQ(internal_date_ms(d.text), d.ms);
  }
  struct Case {
    std::string name;
    std::optional<int64_t> internal_ms, date_seconds;
    int64_t time;
  };
  const std::vector<Case> cases = {
      {"internal date wins", 5000, 9, 5000},
      {"internal date before 0001", kEarliestMs - 1, 9, 9000},
      {"Date field", std::nullopt, 9, 9000},
      {"no date", std::nullopt, std::nullopt, 0},
      {"year 10000", std::nullopt, kPastLatestMs / 1000, 0},
      {"last second of 9999", std::nullopt, kPastLatestMs / 1000 - 1, kPastLatestMs - 1000},
      {"before 0001", std::nullopt, kEarliestMs / 1000 - 1, 0},
      {"saturated", std::nullopt, std::numeric_limits<int64_t>::max(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_time(c.internal_ms, c.date_seconds), c.time);
  }
}

TEST(HeaderText, FieldsGiveContentTypeAndUnsubscribing) {
  const orvel_source::HeaderFields fields = orvel_source::header_fields(
      "Content-Type: Multipart/Encrypted; protocol=x\r\n"
      "content-type: text/plain\r\n"
      "List-Unsubscribe: <https://x.example/u>,\r\n <mailto:u@x.example>\r\n"
      "List-Unsubscribe: <https://second.example/u>\r\n"
      "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n");
  EXPECT_EQ(content_type(fields), "multipart/encrypted; protocol=x");
  EXPECT_TRUE(encrypted(content_type(fields)));
  const auto unsub = list_unsubscribe(fields);
  ASSERT_TRUE(unsub);
  EXPECT_EQ(unsub->find("second"), std::string::npos);
  EXPECT_EQ(unsub->find_first_of("\r\n"), std::string::npos);
  EXPECT_NE(unsub->find("<mailto:u@x.example>"), std::string::npos);
  EXPECT_TRUE(one_click(fields));

  const orvel_source::HeaderFields none =
      orvel_source::header_fields("Subject: hi\r\nList-Unsubscribe-Post: no\r\n");
  EXPECT_EQ(content_type(none), "");
  EXPECT_EQ(list_unsubscribe(none), std::nullopt);
  EXPECT_FALSE(one_click(none));
  // A CR or LF left in a value becomes a space.
  EXPECT_EQ(list_unsubscribe({{"list-unsubscribe", "<a>\r\n<b>"}}), "<a>  <b>");
}

}  // namespace
}  // namespace source_imap::mime
