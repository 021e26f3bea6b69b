// Finding a message by its Message-ID against a real Dovecot; the messages
// are put there through imaplib.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source_imap/dovecot_testing.hpp"
#include "source_imap/entry_id.hpp"

namespace source_imap {
namespace {

namespace asio = boost::asio;
namespace os = orvel_source;

class DovecotFind : public imap_testing::DovecotImap {
 protected:
  uint32_t put_mid(const std::string& folder, const std::string& mid, const std::string& subject) {
    const std::string message =
        "From: Bob <bob@example.com>\r\nTo: alice@example.com\r\nSubject: " + subject +
        "\r\nMessage-ID: " + mid + "\r\n\r\nbody\r\n";
    return static_cast<uint32_t>(std::stoul(put_tool("put", {folder}, message)));
  }
};

TEST_F(DovecotFind, OnlyTheOneMessageCarryingTheExactIdIsFound) {
  put_mid("INBOX", "<X-tail-1@example.com>", "longer");  // contains tail-1@example.com
  put_mid("INBOX", "<Case-Only@example.com>", "case variant");
  const uint32_t exact = put_mid("INBOX", "<tail-1@example.com>", "exact");
  put_mid("INBOX", "<only-longer@example.com.x>", "only longer");
  put_mid("INBOX", "<twice@example.com>", "twice a");
  put_mid("INBOX", "<twice@example.com>", "twice b");
  for (const char* s : {"a", "b", "c"}) put_mid("INBOX", "<many@example.com>", s);
  put_mid("Sent", "<tail-1@example.com>", "in another folder");
  const uint32_t uidvalidity = static_cast<uint32_t>(status("INBOX").at("UIDVALIDITY"));
  const std::string inbox = folder_id("acct", "INBOX");

  struct Case {
    std::string name;
    std::string mid;
    std::string want;  // "none", the kind of failure, or "exact"
  };
  const std::vector<Case> cases = {
      {"bare", "tail-1@example.com", "exact"},
      {"brackets and blanks", "  <tail-1@example.com> \t", "exact"},
      {"search hits only a longer id", "only-longer@example.com", "none"},
      {"search hits only another letter case", "case-only@example.com", "none"},
      {"nothing at all", "nobody@example.com", "none"},
      {"two carry it", "twice@example.com", "Uncertain"},
      {"three search hits", "many@example.com", "Uncertain"},
      {"no usable id", "<no-at-sign>", "Protocol"},
      {"a quote cannot reach the command", "a\"b@example.com", "Protocol"},
      {"a line break cannot reach the command", "a@example.com\r\nG LOGOUT", "Protocol"},
  };
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const auto got = co_await imap.find_mail(c.mid, inbox);
      if (c.want == "none") {
        EXPECT_TRUE(got && !*got);
      } else if (c.want == "exact") {
        EXPECT_TRUE(got && *got);
        if (!got || !*got) continue;
        const os::FoundMail& m = **got;
        EXPECT_EQ(m.entry, entry_id(inbox, uidvalidity, exact));
        bool headers = false;
        for (const os::Change& ch : m.changes) {
          if (const auto* e = std::get_if<os::Change::Entry>(&ch.v)) {
            EXPECT_EQ(e->value.conversation, m.conversation);
          }
          if (const auto* h = std::get_if<os::Change::Headers>(&ch.v)) {
            headers = true;
            EXPECT_EQ(h->headers.subject, "exact");
          }
        }
        EXPECT_TRUE(headers);
      } else {
        EXPECT_FALSE(got);
        if (!got) {
          EXPECT_EQ(imap_testing::kind_of(got.error()), c.want);
        }
      }
    }
    const auto unknown =
        co_await imap.find_mail("tail-1@example.com", folder_id("acct", "Nowhere"));
    EXPECT_FALSE(unknown);
    if (!unknown) {
      EXPECT_EQ(imap_testing::kind_of(unknown.error()), "Gone");
    }
    // The session still answers after the refused ids.
    const auto sent = co_await imap.find_mail("<tail-1@example.com>", folder_id("acct", "Sent"));
    EXPECT_TRUE(sent && *sent);
  });
}

}  // namespace
}  // namespace source_imap
