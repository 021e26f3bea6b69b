#include "orvel_mail/freeze.hpp"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvel_mail/compose.hpp"
#include "orvel_mail/gmime_message.hpp"
#include "orvel_mail/safe_filename.hpp"
#include "orvel_mail/smtp_bytes.hpp"

namespace orvel_mail {
namespace {

Draft draft_to(std::vector<std::string> to, std::string body = "Hi\nthere\n") {
  Draft d;
  d.id = new_id();
  d.account = "acct";
  d.revision = 1;
  d.fields.to = std::move(to);
  d.fields.subject = "Hello";
  d.fields.body = std::move(body);
  return d;
}

std::optional<Frozen> send(const Draft& d, const std::vector<OutFile>& files = {}) {
  return freeze_at(d, "Me", "me@example.org", 0, 0, files);
}

std::optional<Frozen> save(const Draft& d, std::optional<std::string_view> mid = "<keep@x.org>",
                           std::optional<std::string_view> revision = "abc-123") {
  return freeze_draft_at(d, "Me", "me@example.org", 0, 0, {}, mid, revision);
}

std::string header_of(const Frozen& f) { return f.raw.substr(0, f.raw.find("\r\n\r\n") + 2); }

bool has_field(const Frozen& f, std::string_view line) {
  const std::string head = "\r\n" + header_of(f);
  return head.find("\r\n" + std::string(line) + "\r\n") != std::string::npos;
}

// The decoded content of a MIME part.
std::string content_of(GMimeObject* object) {
  GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(object));
  GMimeStream* stream = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(wrapper, stream);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  std::string out(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(stream);
  return out;
}

TEST(Freeze, WritesTheSinglePartMessageExactly) {
  Draft d = draft_to({"Ann Lee <ann@x.org>"});
  d.fields.bcc = {"b@x.org"};
  d.parent_id = "<p@x.org>";
  d.refs = {"r@x.org", "p@x.org", "r@x.org"};
  const auto f = save(d);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->mid, "keep@x.org");
  EXPECT_EQ(f->raw,
            "From: Me <me@example.org>\r\n"
            "Message-ID: <keep@x.org>\r\n"
            "Subject: Hello\r\n"
            "Date: Thu, 1 Jan 1970 00:00:00 +0000\r\n"
            "X-Orvel-Draft-Revision: abc-123\r\n"
            "In-Reply-To: <p@x.org>\r\n"
            "References: <r@x.org> <p@x.org>\r\n"
            "To: \"Ann Lee\" <ann@x.org>\r\n"
            "Bcc: b@x.org\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "\r\n"
            "Hi\r\nthere\r\n\r\n");
  EXPECT_EQ(f->envelope, (std::vector<std::string>{"ann@x.org", "b@x.org"}));
  const auto again = save(d);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->raw, f->raw);

  // Submission drops the Bcc field only.
  std::string without = f->raw;
  without.erase(without.find("Bcc: b@x.org\r\n"), 14);
  EXPECT_EQ(smtp_bytes(f->raw), without);
}

TEST(Freeze, RefusesWhatCannotBeAMessage) {
  struct Case {
    const char* name;
    Draft draft;
    std::string from_name, from_address;
    bool draft_save;
    bool made;
  };
  Draft bad_parent = draft_to({"a@x.org"});
  bad_parent.parent_id = "no-at-sign";
  Draft bad_cc = draft_to({"a@x.org"});
  bad_cc.fields.cc = {"c@x.org", "not an address"};
  Draft long_subject = draft_to({"a@x.org"});
  long_subject.fields.subject = std::string(1000, 's');
  Draft too_big = draft_to({"a@x.org"});
  too_big.fields.body = std::string(1048577, 'a');
  const std::vector<Case> cases = {
      {"a plain send", draft_to({"a@x.org"}), "Me", "me@example.org", false, true},
      {"sender domain without a dot", draft_to({"a@x.org"}), "Me", "me@localhost", false, false},
      {"sender without @", draft_to({"a@x.org"}), "Me", "me.example.org", false, false},
      {"control character in the name", draft_to({"a@x.org"}), "M\x07", "me@example.org", false, false},
      {"C1 control in the name", draft_to({"a@x.org"}), "M\xc2\x85", "me@example.org", false, false},
      {"parent id without @", bad_parent, "Me", "me@example.org", false, false},
      {"send without recipients", draft_to({}), "Me", "me@example.org", false, false},
      {"draft save without recipients", draft_to({}), "Me", "me@example.org", true, true},
      {"send with an unreadable Cc", bad_cc, "Me", "me@example.org", false, false},
      {"draft save with an unreadable Cc", bad_cc, "Me", "me@example.org", true, true},
      {"a line over 998 characters", long_subject, "Me", "me@example.org", false, false},
      {"fields over their limits", too_big, "Me", "me@example.org", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = freeze_draft_at(c.draft, c.from_name, c.from_address, 0, 0, {}, std::nullopt,
                                   c.draft_save ? std::optional<std::string_view>("r1") : std::nullopt);
    EXPECT_EQ(f.has_value(), c.made);
  }
}

TEST(Freeze, KeepsOnlyUsableMessageIdsAndRevisions) {
  const Draft d = draft_to({"a@x.org"});
  struct Case {
    const char* name;
    std::optional<std::string> mid;
    std::optional<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"in angle brackets", " <id@x.org> ", "id@x.org"},
      {"no @", "id.x.org", std::nullopt},
      {"a space inside", "<i d@x.org>", std::nullopt},
      {"255 bytes", std::string(247, 'i') + "@x.org" + "xx", std::nullopt},
      {"none", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = save(d, c.mid ? std::optional<std::string_view>(*c.mid) : std::nullopt);
    ASSERT_TRUE(f);
    if (c.kept) {
      EXPECT_EQ(f->mid, *c.kept);
    } else {
      EXPECT_TRUE(is_uuid(f->mid.substr(0, 36)));
      EXPECT_EQ(f->mid.substr(36), "@example.org");
    }
    EXPECT_TRUE(has_field(*f, "Message-ID: <" + f->mid + ">"));
  }
  const auto sent = freeze_at(d, "", "me@EXAMPLE.Org", 0, 0, {});
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->mid.substr(36), "@example.org");
  EXPECT_TRUE(has_field(*sent, "From:  <me@EXAMPLE.Org>"));

  const std::vector<std::pair<std::string, bool>> revisions = {
      {"0123abcd-ef45", true}, {"with_underscore", false}, {"", false}, {std::string(65, 'a'), false},
      {std::string(64, 'a'), true}};
  for (const auto& [revision, written] : revisions) {
    SCOPED_TRACE(revision);
    const auto f = save(d, std::nullopt, revision);
    ASSERT_TRUE(f);
    EXPECT_EQ(has_field(*f, "X-Orvel-Draft-Revision: " + revision), written);
    EXPECT_EQ(header_of(*f).find("X-Orvel-Draft-Revision") != std::string::npos, written);
  }
}

TEST(Freeze, BuildsTheEnvelopeOnceAcrossTheLists) {
  Draft d = draft_to({"Ann <Ann@X.org>", "b@x.org"});
  d.fields.cc = {"c@x.org"};
  d.fields.bcc = {"ann@x.org", "d@x.org"};
  const auto f = send(d);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->envelope, (std::vector<std::string>{"Ann@X.org", "b@x.org", "c@x.org", "d@x.org"}));
  EXPECT_TRUE(has_field(*f, "To: Ann <Ann@X.org>, b@x.org"));
  EXPECT_TRUE(has_field(*f, "Bcc: ann@x.org, d@x.org"));

  Draft raw_cc = draft_to({"a@x.org"});
  raw_cc.fields.cc = {" c@x.org ", "", "not an address", "d@x.org"};
  const auto kept = save(raw_cc);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(has_field(*kept, "Cc: c@x.org, not an address, d@x.org"));
  EXPECT_EQ(kept->envelope, (std::vector<std::string>{"a@x.org"}));
}

TEST(Freeze, ChoosesTheTextEncodingAndTheParserReadsTheBodyBack) {
  std::string cyrillic;
  for (int i = 0; i < 20; ++i) cyrillic += "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 ";
  std::string seventy;
  for (int i = 0; i < 3; ++i) seventy += std::string(70, 'a') + "\n";
  struct Case {
    const char* name;
    std::string body, encoding;
  };
  const std::vector<Case> cases = {
      {"80 characters on one line", std::string(80, 'a'), "quoted-printable"},
      {"lines of 70", seventy, "7bit"},
      {"mostly Cyrillic", cyrillic, "base64"},
      {"a few accents", "caf\xc3\xa9 au lait, na\xc3\xafve\n", "quoted-printable"},
      {"trailing spaces and equals signs", "a = b   \nc\t\n" + std::string(200, '='), "quoted-printable"},
      {"a lone CR", "abcdefgh\rij\n", "quoted-printable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = send(draft_to({"a@x.org"}, c.body));
    ASSERT_TRUE(f);
    EXPECT_TRUE(has_field(*f, "Content-Transfer-Encoding: " + c.encoding));
    const std::string_view body = std::string_view(f->raw).substr(f->raw.find("\r\n\r\n") + 4);
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t lf = std::min(body.find("\r\n", at), body.size());
      EXPECT_LE(lf - at, 76u);
      at = lf + 2;
    }
    const auto message = gmime::read_message(f->raw);
    ASSERT_TRUE(message);
    std::string want;
    for (std::size_t i = 0; i < c.body.size(); ++i) {
      if (c.body[i] == '\n' && (i == 0 || c.body[i - 1] != '\r')) want += '\r';
      want += c.body[i];
    }
    // The final CRLF is outside base64 data.
    EXPECT_EQ(content_of(g_mime_message_get_mime_part(message.get())), c.encoding == "base64" ? want : want + "\r\n");
  }
}

TEST(Freeze, AttachesFilesAsPartsAfterTheText) {
  const std::string inner = "From: a@x.org\r\nBcc: hidden@x.org\r\nSubject: inner\r\n\r\nInner body\r\n";
  std::string binary;
  for (int i = 0; i < 300; ++i) binary += static_cast<char>(i % 256);
  struct File {
    OutFile file;
    std::string content_type;  // the field as written
    std::string transfer;
    std::string content;  // what the part carries
  };
  const std::vector<File> files = {
      {{"  report.pdf  ", "application/pdf; x-extra=1", binary},
       "Content-Type: application/pdf; name=\"report.pdf\"", "base64", binary},
      {{"invite.ics", "TEXT/Calendar; Method=x; method=\"request\"", "BEGIN:VCALENDAR\r\n"},
       "Content-Type: text/calendar; method=REQUEST; charset=utf-8;\r\n name=\"invite.ics\"", "base64",
       "BEGIN:VCALENDAR\r\n"},
      {{"bad.ics", "text/calendar; method=re-quest", "x"}, "Content-Type: text/calendar; name=\"bad.ics\"", "base64",
       "x"},
      {{"plain", "noslash", "y"}, "Content-Type: application/octet-stream", "base64", "y"},
      {{"caf\xc3\xa9.txt", "text/plain", "z"},
       "Content-Type: text/plain; name=\"=?UTF-8?B?Y2Fmw6kudHh0?=\"", "base64", "z"},
      {{"fwd.EML ", "application/octet-stream", inner},
       "Content-Type: application/octet-stream; name=\"fwd.EML\"", "base64",
       "From: a@x.org\r\nSubject: inner\r\n\r\nInner body\r\n"},
      {{"m", "message/rfc822", inner}, "Content-Type: message/rfc822", "7bit",
       "From: a@x.org\r\nSubject: inner\r\n\r\nInner body\r\n"},
      {{"m8", "message/rfc822", "Subject: caf\xc3\xa9\n\nbody\n"}, "Content-Type: message/rfc822", "8bit",
       "Subject: caf\xc3\xa9\n\nbody\n"},
  };
  std::vector<OutFile> out_files;
  for (const auto& f : files) out_files.push_back(f.file);
  const Draft d = draft_to({"a@x.org"});
  const auto frozen = send(d, out_files);
  ASSERT_TRUE(frozen);
  const std::string& raw = frozen->raw;

  const std::size_t at = raw.find("Content-Type: multipart/mixed;\r\n boundary=\"");
  ASSERT_NE(at, std::string::npos);
  const std::string b = raw.substr(at + 43, 40);
  EXPECT_EQ(raw.substr(at + 83, 7), "\"\r\n\r\n--");
  EXPECT_TRUE(raw.ends_with("\r\n--" + b + "--\r\n"));
  EXPECT_TRUE(raw.find("\r\n\r\n--" + b + "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       "Content-Transfer-Encoding: 7bit\r\n\r\nHi\r\nthere\r\n\r\n--" + b + "\r\n") !=
              std::string::npos);

  const auto message = gmime::read_message(raw);
  ASSERT_TRUE(message);
  GMimeObject* top = g_mime_message_get_mime_part(message.get());
  ASSERT_TRUE(GMIME_IS_MULTIPART(top));
  GMimeMultipart* multipart = GMIME_MULTIPART(top);
  ASSERT_EQ(g_mime_multipart_get_count(multipart), static_cast<int>(files.size()) + 1);
  EXPECT_EQ(content_of(g_mime_multipart_get_part(multipart, 0)), "Hi\r\nthere\r\n");

  // Each part's own fields and content, in the order of the files.
  std::vector<std::string> parts;
  for (std::size_t from = raw.find("--" + b + "\r\n"); from != std::string::npos;) {
    const std::size_t next = raw.find("\r\n--" + b, from + 2);
    parts.push_back(raw.substr(from + 44, next - from - 44));
    from = raw.compare(next + 44, 2, "--") == 0 ? std::string::npos : next + 2;
  }
  ASSERT_EQ(parts.size(), files.size() + 1);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const File& f = files[i];
    SCOPED_TRACE(f.file.name);
    const std::string& part = parts[i + 1];
    EXPECT_TRUE(part.starts_with(f.content_type + "\r\nContent-Disposition: attachment;")) << part.substr(0, 200);
    EXPECT_NE(part.find("\r\nContent-Transfer-Encoding: " + f.transfer + "\r\n\r\n"), std::string::npos);
    GMimeObject* object = g_mime_multipart_get_part(multipart, static_cast<int>(i) + 1);
    if (f.transfer == "base64") {
      ASSERT_TRUE(GMIME_IS_PART(object));
      EXPECT_EQ(content_of(object), f.content);
      EXPECT_EQ(std::string(g_mime_part_get_filename(GMIME_PART(object))), safe_filename(f.file.name));
    } else {
      EXPECT_TRUE(GMIME_IS_MESSAGE_PART(object));
      EXPECT_TRUE(part.ends_with("\r\n\r\n" + f.content));  // placed as it is
    }
  }
  EXPECT_NE(raw.find("filename*0*=utf-8''caf%C3%A9.txt"), std::string::npos);

  // A second freeze of the same draft differs only in the boundary.
  const auto again = send(d, out_files);
  ASSERT_TRUE(again);
  const std::size_t again_at = again->raw.find(" boundary=\"") + 11;
  std::string swapped = again->raw;
  for (std::size_t p = 0; (p = swapped.find(again->raw.substr(again_at, 40), p)) != std::string::npos; p += 40)
    swapped.replace(p, 40, b);
  const auto without_ids = [](std::string s, const std::string& mid) {
    s.replace(s.find(mid), mid.size(), "MID");
    return s;
  };
  EXPECT_EQ(without_ids(swapped, again->mid), without_ids(raw, frozen->mid));
}

TEST(Rfc5322Date, WritesTheMomentAtItsOffset) {
  struct Case {
    std::int64_t ms;
    std::int32_t offset;
    const char* want;
  };
  const std::vector<Case> cases = {
      {-1, 0, "Wed, 31 Dec 1969 23:59:59 +0000"},
      {0, 0, "Thu, 1 Jan 1970 00:00:00 +0000"},
      {0, -19800, "Wed, 31 Dec 1969 18:30:00 -0530"},
      {0, 3599, "Thu, 1 Jan 1970 00:59:59 +0059"},
      {0, -30, "Wed, 31 Dec 1969 23:59:30 -0000"},
      {1735689600000, 3600, "Wed, 1 Jan 2025 01:00:00 +0100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(rfc5322_date(c.ms, c.offset), c.want);
  }
}

}  // namespace
}  // namespace orvel_mail
