// The compose headers and the one-click check of stored messages, read back
// from a real Dovecot; the messages are put there through imaplib.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source_imap/dovecot_testing.hpp"
#include "source_imap/entry_id.hpp"

namespace source_imap {
namespace {

namespace asio = boost::asio;
namespace os = orvel_source;

class DovecotComposeHeaders : public imap_testing::DovecotImap {
 protected:
  uint32_t put_raw(const std::string& folder, const std::string& header) {
    return static_cast<uint32_t>(std::stoul(put_tool("put", {folder}, header + "\r\nbody\r\n")));
  }
  std::string at(const std::string& folder, uint32_t uid) {
    return entry_id(folder_id("acct", folder),
                    static_cast<uint32_t>(status(folder).at("UIDVALIDITY")), uid);
  }
  // As open, for an account of a test profile: the server's own verdicts count.
  void open_fixture(std::function<asio::awaitable<void>(Imap&)> check) {
    Config c = settings();
    c.test_profile = true;
    open_with(c, {}, [&](Imap& imap) -> asio::awaitable<void> {
      EXPECT_TRUE(imap.loopback_fixture);
      co_await check(imap);
    });
  }
};

template <class T>
std::string failure(const SourceResult<T>& r) {
  return r ? std::string("ok") : imap_testing::kind_of(r.error());
}

TEST_F(DovecotComposeHeaders, TheHeadersOfAStoredMessageComeFromTheServer) {
  const uint32_t full = put_raw(
      "INBOX",
      "From: Bob <bob@example.com>\r\nTo: alice@example.com\r\nSubject: Plans\r\nMessage-ID: "
      "<plans@example.com>\r\n"
      "In-Reply-To: <parent@example.com>\r\nReferences: <root@example.com> <parent@example.com>\r\n"
      "Reply-To: Lists <lists@example.com>\r\nDelivered-To: alice@example.com\r\n"
      "List-Unsubscribe: <https://example.com/u>,\r\n <mailto:u@example.com>\r\n"
      "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n");
  const uint32_t bare = put_raw("INBOX", "From: bob@example.com\r\nTo: alice@example.com\r\n");
  const uint32_t gone = put_raw("INBOX", "From: bob@example.com\r\nSubject: gone\r\n");
  const std::string full_id = at("INBOX", full), bare_id = at("INBOX", bare),
                    gone_id = at("INBOX", gone);
  put_tool("expunge", {"INBOX", std::to_string(gone)});
  const uint32_t archived = put_raw("Archive", "From: bob@example.com\r\nSubject: old\r\n");
  const std::string archived_id = at("Archive", archived);
  put_tool("recreate", {"Archive"});
  EXPECT_EQ(put_raw("Archive", "From: bob@example.com\r\nSubject: new\r\n"), archived);

  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    const auto h = co_await imap.compose_headers(full_id);
    EXPECT_TRUE(h) << failure(h);
    if (h) {
      EXPECT_EQ(h->mid, "plans@example.com");
      EXPECT_EQ(h->subject, "Plans");
      EXPECT_EQ(h->refs, (std::vector<std::string>{"root@example.com", "parent@example.com",
                                                   "parent@example.com"}));
      EXPECT_EQ(h->reply_to.size(), 1u);
      EXPECT_EQ(h->delivery.delivered_to, std::vector<std::string>{"alice@example.com"});
      EXPECT_EQ(h->unsub, "<https://example.com/u>, <mailto:u@example.com>");
      EXPECT_TRUE(h->unsub_post);
    }
    const auto empty = co_await imap.compose_headers(bare_id);
    EXPECT_TRUE(empty) << failure(empty);
    if (empty) {
      EXPECT_EQ(empty->mid, "");
      EXPECT_EQ(empty->subject, "");
    }
    struct Case {
      std::string name, id, want;
    };
    const std::vector<Case> cases = {
        {"deleted on the server", gone_id, "Gone"},
        {"folder recreated", archived_id, "InvalidCheckpoint"},
        {"unknown folder", entry_id(folder_id("acct", "Nowhere"), 1, 1), "Gone"},
        {"malformed id", "acct:nonsense", "Gone"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(failure(co_await imap.compose_headers(c.id)), c.want);
    }
  });
}

TEST_F(DovecotComposeHeaders, OneClickNeedsTheServersPassingSignatureOfBothFields) {
  const std::string tail =
      "From: news@news.example.org\r\nSubject: news\r\nList-Unsubscribe: "
      "<https://news.example.org/u>\r\n"
      "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n";
  const uint32_t signed_uid =
      put_raw("INBOX",
              "Authentication-Results: localhost; dkim=pass header.d=news.example.org\r\n"
              "DKIM-Signature: v=1; d=news.example.org; "
              "h=From:List-Unsubscribe:List-Unsubscribe-Post; b=abc\r\n" +
                  tail);
  const uint32_t half =
      put_raw("INBOX",
              "Authentication-Results: localhost; dkim=pass header.d=news.example.org\r\n"
              "DKIM-Signature: v=1; d=news.example.org; h=From:List-Unsubscribe; b=abc\r\n" +
                  tail);
  const uint32_t foreign = put_raw(
      "INBOX",
      "Authentication-Results: mx.elsewhere.example; dkim=pass header.d=news.example.org\r\n"
      "DKIM-Signature: v=1; d=news.example.org; h=From:List-Unsubscribe:List-Unsubscribe-Post; "
      "b=abc\r\n" +
          tail);
  const uint32_t gone = put_raw("INBOX", "Subject: gone\r\n");
  const std::string signed_id = at("INBOX", signed_uid), half_id = at("INBOX", half),
                    foreign_id = at("INBOX", foreign), gone_id = at("INBOX", gone);
  put_tool("expunge", {"INBOX", std::to_string(gone)});
  const uint32_t archived = put_raw("Archive", "Subject: old\r\n");
  const std::string archived_id = at("Archive", archived);
  put_tool("recreate", {"Archive"});

  struct Case {
    std::string name, id;
    std::string want;  // the domain, "none" or the failure
  };
  const std::vector<Case> cases = {
      {"signed", signed_id, "news.example.org"},
      {"List-Unsubscribe-Post unsigned", half_id, "none"},
      {"another server's verdict", foreign_id, "none"},
      {"deleted on the server", gone_id, "none"},
      {"folder recreated", archived_id, "InvalidCheckpoint"},
      {"unknown folder", entry_id(folder_id("acct", "Nowhere"), 1, 1), "Gone"},
  };
  auto check = [&](bool fixture) {
    return [&, fixture](Imap& imap) -> asio::awaitable<void> {
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name + (fixture ? " (fixture)" : ""));
        const auto got = co_await imap.one_click_check(c.id);
        const std::string text = !got ? imap_testing::kind_of(got.error()) : got->value_or("none");
        // Without a test profile nobody on this machine is believed.
        EXPECT_EQ(text, fixture || c.want != "news.example.org" ? c.want : "none");
      }
    };
  };
  open_fixture(check(true));
  open({}, check(false));
}

}  // namespace
}  // namespace source_imap
