// Reading parts and whole messages from a real Dovecot: byte ranges, the raw
// message, a part streamed into a sink, a part for reading and previews,
// each checked against what imaplib reads of the same message.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "orvel_mail/base64.hpp"
#include "source_imap/dovecot_testing.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/mime/decode.hpp"
#include "source_imap/sections.hpp"

namespace source_imap {
namespace section_reads_testing {

namespace asio = boost::asio;
namespace os = orvel_source;

// Keeps every write; refuses the write numbered `refuse` (from 1).
class KeptSink final : public os::PartSink {
 public:
  explicit KeptSink(int refuse = 0) : refuse_(refuse) {}
  os::Pending<void> write(std::span<const std::byte> bytes) override {
    if (++writes == refuse_) co_return orvel_core::Err(SourceError(SourceError::Refused{}));
    held.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    co_return orvel_core::Result<void, SourceError>();
  }
  std::string held;
  int writes = 0;

 private:
  int refuse_;
};

std::string text_of(const std::vector<std::byte>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Base64 in lines of 76 characters.
std::string base64_lines(std::string_view bytes) {
  const std::string flat = orvel_mail::base64::encode(bytes);
  std::string out;
  for (std::size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
  return out;
}

// Bytes of every value 0..255, repeated to `n`.
std::string binary_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return out;
}

const std::string kGreeting = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln, line one.\r\nline two.";
const std::string kInner =
    "From: Carol <carol@example.com>\r\nSubject: inner\r\n\r\ninner body\r\n";

// A message of four parts: 8bit text, a base64 attachment of `attachment`,
// quoted-printable text and an attached message.
std::string mixed_message(const std::string& attachment) {
  return "From: Bob <bob@example.com>\r\nTo: alice@example.com\r\nSubject: parts\r\n"
         "Date: Tue, 5 Mar 2024 12:00:00 +0000\r\nMessage-ID: <parts@example.com>\r\n"
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
         kGreeting +
         "\r\n--b1\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding:  BASE64 \r\n\r\n" +
         base64_lines(attachment) +
         "--b1\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "caf=C3=A9 =3D soft=\r\n break\r\n"
         "--b1\r\nContent-Type: message/rfc822\r\n\r\n" +
         kInner + "--b1--\r\n";
}

// `n` bytes of lines of the letter, each ending in CRLF.
std::string letter_lines(char letter, std::size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    const std::size_t line = std::min<std::size_t>(98, n - out.size());
    if (line < 2) {
      out.append(line, letter);
      break;
    }
    out.append(line - 2, letter);
    out += "\r\n";
  }
  return out;
}

std::string single_message(const std::string& subject, const std::string& headers, const std::string& body) {
  return "From: Bob <bob@example.com>\r\nTo: alice@example.com\r\nSubject: " + subject +
         "\r\nDate: Tue, 5 Mar 2024 12:00:00 +0000\r\nMessage-ID: <" + subject + "@example.com>\r\n" + headers +
         "\r\n" + body;
}

class DovecotSections : public imap_testing::DovecotImap {
 protected:
  // Appends the message to INBOX and answers its entry id.
  std::string put_message(const std::string& message, uint32_t& uid, const std::string& folder = "INBOX") {
    uid = static_cast<uint32_t>(std::stoul(put_tool("put", {folder}, message)));
    return entry_id(folder_id("acct", folder), static_cast<uint32_t>(status(folder).at("UIDVALIDITY")), uid);
  }
  std::string put_message(const std::string& message) {
    uint32_t uid = 0;
    return put_message(message, uid);
  }
  std::string section(uint32_t uid, const std::string& name) {
    return put_tool("section", {"INBOX", std::to_string(uid), name});
  }
};

TEST_F(DovecotSections, RangesAreTheBytesImaplibReads) {
  const std::string attachment = binary_bytes(3000);
  uint32_t uid = 0;
  const std::string entry = put_message(mixed_message(attachment), uid);
  const std::string part1 = section(uid, "1");
  const std::string part2 = section(uid, "2");
  ASSERT_EQ(part1, kGreeting);
  struct Case {
    std::string name, part;
    uint64_t offset, length;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"whole part by its id", "1:text/plain:8bit:utf-8", 0, kRangeLength, part1},
      {"bare section", "2", 0, kRangeLength, part2},
      {"inner range", "2:application/octet-stream:base64:unknown", 100, 50, part2.substr(100, 50)},
      {"range to the end", "2", 4000, kRangeLength, part2.substr(4000)},
      {"at the end", "1", part1.size(), 10, ""},
      {"beyond the end", "1", part1.size() + 100, 10, ""},
      {"inside the attached message", "4.1", 0, kRangeLength, section(uid, "4.1")},
  };
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const auto got = co_await imap.section_range(entry, c.part, c.offset, c.length);
      EXPECT_TRUE(got) << imap_testing::kind_of(got.error());
      if (got) {
        EXPECT_EQ(*got, c.want);
      }
    }
  });
}

TEST_F(DovecotSections, BadSectionsAndLostMessagesAreRefused) {
  uint32_t uid = 0;
  const std::string entry = put_message(mixed_message("x"), uid);
  std::string deep = "1";
  for (int i = 1; i < 32; ++i) deep += ".1";
  struct Case {
    std::string name, entry, part, want;
  };
  const std::vector<Case> cases = {
      {"zero piece", entry, "1.0:x", "Protocol"},
      {"empty section", entry, ":x", "Protocol"},
      {"letters", entry, "a.b", "Protocol"},
      {"empty piece", entry, "1..2", "Protocol"},
      {"above 32 bits", entry, "4294967296", "Protocol"},
      {"33 numbers", entry, deep + ".1:text/plain", "Unsupported"},
      {"unknown folder", entry_id(folder_id("acct", "Nowhere"), 1, uid), "1", "Gone"},
      {"unknown message", entry_id(folder_id("acct", "INBOX"), static_cast<uint32_t>(status("INBOX").at("UIDVALIDITY")),
                                   uid + 10),
       "1", "Gone"},
  };
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const auto got = co_await imap.section_range(c.entry, c.part, 0, kRangeLength);
      EXPECT_FALSE(got);
      if (!got) {
        EXPECT_EQ(imap_testing::kind_of(got.error()), c.want);
      }
    }
    // 32 numbers are sent; the server has no such part.
    const auto deepest = co_await imap.section_range(entry, deep + ":text/plain", 0, kRangeLength);
    if (deepest) {
      EXPECT_EQ(*deepest, "");
    } else {
      EXPECT_EQ(imap_testing::kind_of(deepest.error()), "Gone");
    }
  });
}

TEST_F(DovecotSections, ARecreatedFolderIsACheckpointNoLongerValid) {
  uint32_t uid = 0;
  const std::string entry = put_message(mixed_message("x"), uid, "Archive");
  put_tool("recreate", {"Archive"});
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    const auto range = co_await imap.section_range(entry, "1", 0, kRangeLength);
    EXPECT_FALSE(range);
    if (!range) {
      EXPECT_EQ(imap_testing::kind_of(range.error()), "InvalidCheckpoint");
    }
    const auto raw = co_await imap.raw_message(entry, 1 << 20);
    EXPECT_FALSE(raw);
    if (!raw) {
      EXPECT_EQ(imap_testing::kind_of(raw.error()), "InvalidCheckpoint");
    }
  });
}

TEST_F(DovecotSections, RawMessageIsTheStoredTextWithinTheLimit) {
  const std::string small_entry = put_message(single_message("small", "", "ten bytes!"));
  // Exactly one range long, so a second, empty range ends it.
  std::string head = single_message("exact", "", "");
  const std::string exact = head + std::string(kRangeLength - head.size() - 2, 'a') + "\r\n";
  ASSERT_EQ(exact.size(), kRangeLength);
  const std::string exact_entry = put_message(exact);
  const std::string long_entry = put_message(single_message("long", "", letter_lines('b', 9000000)));
  // imaplib's bytes of each message, oldest first: a size line, then the bytes.
  std::vector<std::string> stored;
  {
    const std::string out = put_tool("raw", {"INBOX"});
    for (std::size_t at = 0; at < out.size();) {
      const std::size_t nl = out.find('\n', at);
      const std::size_t n = std::stoul(out.substr(at, nl - at));
      stored.push_back(out.substr(nl + 1, n));
      at = nl + 1 + n;
    }
  }
  ASSERT_EQ(stored.size(), 3u);
  ASSERT_EQ(stored[1], exact);
  struct Case {
    std::string name, entry;
    uint64_t limit;
    std::optional<std::string> want;  // none: Limit
  };
  const std::vector<Case> cases = {
      {"limit is the size", small_entry, stored[0].size(), stored[0]},
      {"one byte over", small_entry, stored[0].size() - 1, std::nullopt},
      {"exactly one range", exact_entry, kRangeLength, stored[1]},
      {"three ranges", long_entry, 16 << 20, stored[2]},
      {"over the limit in the second range", long_entry, 5 << 20, std::nullopt},
  };
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const auto got = co_await imap.raw_message(c.entry, c.limit);
      if (c.want) {
        EXPECT_TRUE(got) << imap_testing::kind_of(got.error());
        if (got) {
          EXPECT_TRUE(text_of(*got) == *c.want);
        }
      } else {
        EXPECT_FALSE(got);
        if (!got) {
          EXPECT_EQ(imap_testing::kind_of(got.error()), "Limit");
        }
      }
    }
    const auto gone = co_await imap.raw_message(entry_id(folder_id("acct", "Nowhere"), 1, 1), 100);
    EXPECT_FALSE(gone);
    if (!gone) {
      EXPECT_EQ(imap_testing::kind_of(gone.error()), "Gone");
    }
  });
}

TEST_F(DovecotSections, PartsReachTheSinkDecoded) {
  const std::string attachment = binary_bytes(3000);
  uint32_t uid = 0;
  const std::string entry = put_message(mixed_message(attachment), uid);
  const std::string inner = section(uid, "4");
  ASSERT_TRUE(inner.starts_with("From: Carol"));
  struct Case {
    std::string name, part;
    uint64_t limit;
    std::optional<std::string> want;  // none: Limit, nothing written
  };
  const std::vector<Case> cases = {
      {"8bit text", "1:text/plain:8bit:utf-8", 1 << 20, kGreeting},
      {"two fields pass through", "1:text/plain", 1 << 20, kGreeting},
      {"base64", "2:application/octet-stream:base64:unknown", 1 << 20, attachment},
      {"base64 in capitals", "2:application/octet-stream:Base64:unknown", 1 << 20, attachment},
      {"empty encoding passes through", "2::", 1 << 20, section(uid, "2")},
      {"quoted-printable", "3:text/plain:quoted-printable:utf-8", 1 << 20, "caf\xC3\xA9 = soft break"},
      {"bare section learns base64 from its header", "2", 1 << 20, attachment},
      {"bare section learns quoted-printable", "3", 1 << 20, "caf\xC3\xA9 = soft break"},
      {"attached message sent once", "4", 1 << 20, inner},
      {"limit is the decoded size", "2:application/octet-stream:base64:unknown", 3000, attachment},
      {"one decoded byte over", "2:application/octet-stream:base64:unknown", 2999, std::nullopt},
      {"limit 0", "1:text/plain:8bit:utf-8", 0, std::nullopt},
  };
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      KeptSink sink;
      os::PartRequest request{entry, c.part, c.limit};
      const auto got = co_await imap.fetch_part(std::move(request), sink);
      if (c.want) {
        EXPECT_TRUE(got) << imap_testing::kind_of(got.error());
        if (got) {
          EXPECT_EQ(*got, (os::PartWrite{std::nullopt, c.want->size(), false}));
        }
        EXPECT_TRUE(sink.held == *c.want);
      } else {
        EXPECT_FALSE(got);
        if (!got) {
          EXPECT_EQ(imap_testing::kind_of(got.error()), "Limit");
        }
        EXPECT_EQ(sink.held, "");
      }
    }
    for (const std::string& part : std::vector<std::string>{"1.x", "", std::string(101, '1')}) {
      KeptSink sink;
      os::PartRequest request{entry, part, 1 << 20};
      const auto got = co_await imap.fetch_part(std::move(request), sink);
      EXPECT_FALSE(got) << part;
      if (!got) {
        EXPECT_EQ(imap_testing::kind_of(got.error()), "Unsupported") << part;
      }
    }
  });
}

TEST_F(DovecotSections, ALargePartStopsAtTheLimitOrAtARefusedWrite) {
  uint32_t uid = 0;
  const std::string entry = put_message(single_message("large", "", letter_lines('p', 10485760)), uid);
  const std::string body = section(uid, "1");
  ASSERT_EQ(body.size(), 10485760u);
  const std::string part = "1:application/pdf:binary:unknown";
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    {
      KeptSink sink;
      os::PartRequest request{entry, part, 8388608};
      const auto got = co_await imap.fetch_part(std::move(request), sink);
      EXPECT_FALSE(got);
      if (!got) {
        EXPECT_EQ(imap_testing::kind_of(got.error()), "Limit");
      }
      EXPECT_EQ(sink.writes, 2);
      EXPECT_TRUE(sink.held == body.substr(0, 8388608));
    }
    {
      KeptSink sink(2);
      os::PartRequest request{entry, part, 16 << 20};
      const auto got = co_await imap.fetch_part(std::move(request), sink);
      EXPECT_FALSE(got);
      if (!got) {
        EXPECT_EQ(imap_testing::kind_of(got.error()), "Refused");
      }
      EXPECT_TRUE(sink.held == body.substr(0, kRangeLength));
    }
    {
      KeptSink sink;
      os::PartRequest request{entry, part, 16 << 20};
      const auto got = co_await imap.fetch_part(std::move(request), sink);
      EXPECT_TRUE(got) << imap_testing::kind_of(got.error());
      if (got) {
        EXPECT_EQ(got->written, body.size());
      }
      EXPECT_EQ(sink.writes, 3);
      EXPECT_TRUE(sink.held == body);
    }
  });
}

TEST_F(DovecotSections, ABase64PartStopsAtItsEncodedBudget) {
  // Base64 lines padded with blanks: over 12 MiB of text that decodes to
  // 3 MiB, well within a limit of 8 MiB whose budget is 12233386 bytes.
  const std::string attachment = binary_bytes(3 << 20);
  std::string lines;
  const std::string flat = orvel_mail::base64::encode(attachment);
  for (std::size_t i = 0; i < flat.size(); i += 76) lines += flat.substr(i, 76) + std::string(200, ' ') + "\r\n";
  uint32_t uid = 0;
  const std::string entry = put_message(
      single_message("encoded", "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n",
                     lines),
      uid);
  const std::string encoded = section(uid, "1");
  ASSERT_GT(encoded.size(), 3 * kRangeLength);
  // What the first two ranges decode to: their whole groups.
  const std::size_t chars = static_cast<std::size_t>(std::count_if(
      encoded.begin(), encoded.begin() + 2 * kRangeLength, [](char c) { return c != ' ' && c != '\r' && c != '\n'; }));
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    KeptSink sink;
    os::PartRequest request{entry, "1:application/octet-stream:base64:unknown", 8388608};
    const auto got = co_await imap.fetch_part(std::move(request), sink);
    EXPECT_FALSE(got);
    if (!got) {
      EXPECT_EQ(imap_testing::kind_of(got.error()), "Limit");
    }
    EXPECT_EQ(sink.writes, 2);
    EXPECT_TRUE(sink.held == attachment.substr(0, chars / 4 * 3));
  });
}

TEST_F(DovecotSections, HydrateDeliversReadableText) {
  uint32_t uid = 0;
  const std::string mixed = put_message(mixed_message("x"), uid);
  const std::string html_body = "<html><body><p>Hello <b>there</b></p><p>second</p></body></html>\r\n";
  const std::string html = put_message(
      single_message("html", "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n",
                     html_body));
  const auto rendered = mime::decode("1:text/html:8bit:utf-8", html_body);
  ASSERT_TRUE(rendered);
  ASSERT_NE(rendered->second.find("Hello there"), std::string::npos);
  uint32_t big_uid = 0;
  const std::string big = put_message(single_message("big", "", letter_lines('t', 9 << 20)), big_uid);
  const std::string big_head = section(big_uid, "1").substr(0, 262144);
  const auto big_prefix = mime::prefix_text("1:text/plain:8bit:utf-8", big_head, true);
  ASSERT_TRUE(big_prefix);
  const auto big_html = mime::prefix_text("1:text/html:8bit:utf-8", big_head, true);
  ASSERT_TRUE(big_html);
  const std::string small_pdf = put_message(single_message("pdf", "", "%PDF-1.4\r\n"));
  const std::string png = "\x89PNG\r\n\x1a\n" + binary_bytes(600);
  const std::string image = put_message(single_message(
      "image", "Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n", base64_lines(png)));

  struct Case {
    std::string name, entry, part;
    uint64_t limit;
    std::string want_kind;  // empty: delivered
    std::string want_bytes;
    std::optional<std::string> want_text;
    bool cut = false;
  };
  const std::vector<Case> cases = {
      {"8bit text", mixed, "1:text/plain:8bit:utf-8", 1 << 20, "", kGreeting, kGreeting},
      {"limit never judged on the first chunk", mixed, "1:text/plain:8bit:utf-8", 10, "", kGreeting, kGreeting},
      {"html rendered", html, "1:text/html:8bit:utf-8", 1 << 20, "", rendered->first, rendered->second},
      {"large text cut to its decoded start", big, "1:text/plain:8bit:utf-8", 300000, "", *big_prefix, *big_prefix,
       true},
      {"a limit above 8 MiB acts as 8 MiB", big, "1:text/html:8bit:utf-8", 20 << 20, "", *big_html, *big_html,
       true},
      {"large other part", big, "1:application/pdf:8bit:unknown", 300000, "Limit", "", std::nullopt},
      {"large image", big, "1:image/png:base64:unknown", 300000, "Limit", "", std::nullopt},
      {"small other part", small_pdf, "1:application/pdf:8bit:unknown", 1 << 20, "Protocol", "", std::nullopt},
      {"image decoded", image, "1:image/png:base64:unknown", 1 << 20, "", png, std::nullopt},
      {"not an image type here", small_pdf, "1:image/PNG:8bit:unknown", 1 << 20, "Protocol", "", std::nullopt},
  };
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      KeptSink sink;
      os::PartRequest request{c.entry, c.part, c.limit};
      const auto got = co_await imap.hydrate(std::move(request), sink);
      if (c.want_kind.empty()) {
        EXPECT_TRUE(got) << imap_testing::kind_of(got.error());
        if (got) {
          EXPECT_EQ(*got, (os::PartWrite{c.want_text, c.want_bytes.size(), c.cut}));
        }
        EXPECT_EQ(sink.writes, 1);
        EXPECT_TRUE(sink.held == c.want_bytes);
      } else {
        EXPECT_FALSE(got);
        if (!got) {
          EXPECT_EQ(imap_testing::kind_of(got.error()), c.want_kind);
        }
        EXPECT_EQ(sink.writes, 0);
      }
    }
  });
}

TEST_F(DovecotSections, PreviewsComeGroupedAndSingly) {
  std::vector<uint32_t> uids(4);
  const std::string first = put_message(single_message("first", "", "First message, short.\r\n"), uids[0]);
  const std::string second = put_message(
      single_message("second", "", letter_lines('w', 2) + std::string(5000, 'w') + " tail\r\n"), uids[1]);
  const std::string mixed = put_message(mixed_message("x"), uids[2]);
  const std::string exact = put_message(single_message("exact", "", letter_lines('e', 4096)), uids[3]);
  const std::string part = "1:text/plain:8bit:utf-8";
  auto want = [&](uint32_t uid, const std::string& section_name, const std::string& id) {
    const auto text = mime::prefix(id, section(uid, section_name).substr(0, 4096));
    EXPECT_TRUE(text);
    return text ? *text : std::string();
  };
  const std::vector<std::pair<std::string, std::string>> wanted = {
      {first, part},
      {mixed, "3:text/plain:quoted-printable:utf-8"},
      {second, part},
      {entry_id(folder_id("acct", "Nowhere"), 1, 1), part},
      {first, part},
      {exact, part},
      {mixed, "1:text/plain:8bit:utf-8"},
  };
  const std::vector<std::string> texts = {
      want(uids[0], "1", part), want(uids[2], "3", "3:text/plain:quoted-printable:utf-8"),
      want(uids[1], "1", part), "",
      want(uids[0], "1", part), want(uids[3], "1", part),
      want(uids[2], "1", "1:text/plain:8bit:utf-8")};
  EXPECT_EQ(texts[1], "caf\xC3\xA9 = soft break");
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    const auto none = co_await imap.snippets({});
    EXPECT_TRUE(none.empty());
    const auto got = co_await imap.snippets(wanted);
    EXPECT_EQ(got.size(), wanted.size());
    for (std::size_t i = 0; i < got.size() && i < texts.size(); ++i) {
      SCOPED_TRACE(i);
      if (i == 3) {
        EXPECT_FALSE(got[i]);
        if (!got[i]) {
          EXPECT_EQ(imap_testing::kind_of(got[i].error()), "Gone");
        }
        continue;
      }
      EXPECT_TRUE(got[i]) << imap_testing::kind_of(got[i].error());
      if (got[i]) {
        EXPECT_EQ(*got[i], texts[i]);
      }
    }
  });
}

}  // namespace section_reads_testing
}  // namespace source_imap
