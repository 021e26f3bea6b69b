#include "orvel_mail/header_fields.hpp"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_mail/base64.hpp"
#include "orvel_mail/gmime_message.hpp"
#include "orvel_mail/mailbox.hpp"

namespace orvel_mail {
namespace {

std::vector<std::string> lines_of(std::string_view field) {
  std::vector<std::string> out;
  EXPECT_TRUE(field.ends_with("\r\n"));
  field.remove_suffix(2);
  for (std::size_t at = 0; at <= field.size();) {
    std::size_t next = field.find("\r\n", at);
    if (next == std::string_view::npos) next = field.size();
    out.emplace_back(field.substr(at, next - at));
    at = next + 2;
  }
  return out;
}

TEST(TextField, EncodesRunsOfNonAsciiWordsAndFolds) {
  struct Case {
    const char* name;
    std::string field, value, want;
  };
  const std::vector<Case> cases = {
      {"plain", "Subject", "Hello there", "Subject: Hello there\r\n"},
      {"empty", "Subject", "", "Subject: \r\n"},
      {"one accented word and a plain one", "Subject", "Caf\xc3\xa9 menu", "Subject: =?utf-8?b?Q2Fmw6k=?= menu\r\n"},
      {"a run of two words is one encoded word", "Subject", "a \xc3\xa9 \xc3\xa9 b",
       "Subject: a =?utf-8?b?" + base64::encode("\xc3\xa9 \xc3\xa9") + "?= b\r\n"},
      {"control bytes are encoded", "Subject", "tab\tok line\nfeed",
       "Subject: tab\tok =?utf-8?b?" + base64::encode("line\nfeed") + "?=\r\n"},
      {"plain words fold before passing 76", "Subject", std::string(60, 'a') + " " + std::string(20, 'b'),
       "Subject: " + std::string(60, 'a') + "\r\n " + std::string(20, 'b') + "\r\n"},
      {"multipart value on two lines", "Content-Type",
       "multipart/mixed; boundary=\"" + std::string(40, 'B') + "\"",
       "Content-Type: multipart/mixed;\r\n boundary=\"" + std::string(40, 'B') + "\"\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_field(c.field, c.value), c.want);
  }
}

TEST(TextField, LongEncodedTextStaysWithinTheLine) {
  std::string value;
  for (int i = 0; i < 30; ++i) value += "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 ";  // Привет
  value += "\xf0\x9f\x98\x80 end";
  const std::string field = text_field("Subject", value);
  for (const auto& line : lines_of(field)) {
    SCOPED_TRACE(line);
    EXPECT_LE(line.size(), 76u);
  }
}

TEST(MailboxField, WritesNamesBareQuotedEscapedOrEncoded) {
  struct Case {
    const char* name;
    std::vector<Mailbox> boxes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bare address", {{std::nullopt, "a@x.org"}}, "To: a@x.org\r\n"},
      {"empty name", {{"", "a@x.org"}}, "To:  <a@x.org>\r\n"},
      {"letters and dots bare", {{"ann.lee_2-x", "a@x.org"}}, "To: ann.lee_2-x <a@x.org>\r\n"},
      {"a space quotes", {{"Ann Lee", "a@x.org"}}, "To: \"Ann Lee\" <a@x.org>\r\n"},
      {"quote and backslash escaped", {{"Ann \"A\\B\"", "a@x.org"}}, "To: \"Ann \\\"A\\\\B\\\"\" <a@x.org>\r\n"},
      {"a comma encodes", {{"Lee, Ann", "a@x.org"}}, "To: =?utf-8?b?" + base64::encode("Lee, Ann") + "?= <a@x.org>\r\n"},
      {"several", {{std::nullopt, "a@x.org"}, {"Bo", "b@x.org"}}, "To: a@x.org, Bo <b@x.org>\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mailbox_field("To", c.boxes), c.want);
  }
}

TEST(AttachmentDisposition, QuotesShortNamesAndSplitsLongOrEncodedOnes) {
  EXPECT_EQ(attachment_disposition("report.pdf"), "Content-Disposition: attachment; filename=\"report.pdf\"\r\n");
  const std::string n31(31, 'n');
  EXPECT_EQ(attachment_disposition(n31), "Content-Disposition: attachment; filename=\"" + n31 + "\"\r\n");
  const std::string n100(100, 'n');
  EXPECT_EQ(attachment_disposition(n100), "Content-Disposition: attachment;\r\n filename*0=\"" +
                                              std::string(60, 'n') + "\";\r\n filename*1=\"" +
                                              std::string(40, 'n') + "\"\r\n");
  EXPECT_EQ(attachment_disposition("r\xc3\xa9sum\xc3\xa9 1.pdf"),
            "Content-Disposition: attachment;\r\n filename*0*=utf-8''r%C3%A9sum%C3%A9%201.pdf\r\n");
  std::string long_name;
  for (int i = 0; i < 20; ++i) long_name += "\xc3\xa9";
  const auto lines = lines_of(attachment_disposition(long_name));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].substr(0, 21), " filename*0*=utf-8''%");
  EXPECT_EQ(lines[2].substr(0, 14), " filename*1*=%");
  for (const auto& line : lines) EXPECT_LE(line.size(), 66u);
}

TEST(MailboxOf, ReadsEntries) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Mailbox> want;
  };
  const std::vector<Case> cases = {
      {"bare", " a@x.org ", Mailbox{std::nullopt, "a@x.org"}},
      {"brackets", "<a@x.org>", Mailbox{std::nullopt, "a@x.org"}},
      {"named", "Ann Lee <a@x.org>", Mailbox{"Ann Lee", "a@x.org"}},
      {"quoted", "\"Lee, Ann\" <a@x.org>", Mailbox{"Lee, Ann", "a@x.org"}},
      {"hand reading keeps odd names", "Ann (work) <a@x.org>", Mailbox{"Ann (work)", "a@x.org"}},
      {"empty quotes", "\"\" <a@x.org>", Mailbox{std::nullopt, "a@x.org"}},
      {"two addresses", "a@x.org, b@x.org", std::nullopt},
      {"no address", "Ann Lee", std::nullopt},
      {"text after the bracket", "Ann <a@x.org> x", std::nullopt},
      {"space inside brackets", "Ann <a @x.org>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mailbox_of(c.text), c.want);
  }
}

// What another mail reader makes of the fields: GMime decodes them back.
TEST(HeaderFields, RoundTripThroughTheMimeParser) {
  std::string subject;
  for (int i = 0; i < 12; ++i) subject += "Gr\xc3\xbc\xc3\x9f" "e plain \xe2\x82\xac ";
  subject += "\xf0\x9f\x98\x80";
  const std::vector<Mailbox> to = {{"Zo\xc3\xab M\xc3\xbcller", "zoe@x.org"},
                                   {"Lee, Ann", "ann@x.org"},
                                   {"Bob \"B\" Jones", "bob@x.org"},
                                   {std::nullopt, "plain@x.org"}};
  const std::string raw = mailbox_field("From", {{"Ren\xc3\xa9", "rene@x.org"}}) + mailbox_field("To", to) +
                          text_field("Subject", subject) + "Content-Type: application/octet-stream\r\n" +
                          attachment_disposition("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e report " +
                                                 std::string(40, 'x') + ".pdf") +
                          "\r\nbody\r\n";
  const auto message = gmime::read_message(raw);
  ASSERT_TRUE(message);
  EXPECT_STREQ(g_mime_message_get_subject(message.get()), subject.c_str());
  InternetAddressList* list = g_mime_message_get_to(message.get());
  ASSERT_EQ(internet_address_list_length(list), 4);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    InternetAddress* a = internet_address_list_get_address(list, i);
    // A quoted name may be folded at its spaces; the parser keeps such a fold.
    std::string name = internet_address_get_name(a) ? internet_address_get_name(a) : "";
    for (std::size_t at; (at = name.find("\r\n")) != std::string::npos;) name.erase(at, 2);
    EXPECT_EQ(name, to[i].name.value_or(""));
    EXPECT_STREQ(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)), to[i].address.c_str());
  }
  InternetAddress* from = internet_address_list_get_address(g_mime_message_get_from(message.get()), 0);
  EXPECT_STREQ(internet_address_get_name(from), "Ren\xc3\xa9");
  GMimeObject* part = g_mime_message_get_mime_part(message.get());
  ASSERT_TRUE(GMIME_IS_PART(part));
  EXPECT_EQ(std::string(g_mime_part_get_filename(GMIME_PART(part))),
            "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e report " + std::string(40, 'x') + ".pdf");
}

}  // namespace
}  // namespace orvel_mail
