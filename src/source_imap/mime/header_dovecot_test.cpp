// The header reader over what a real Dovecot answers for a message put there
// through imaplib: its UID, flags, arrival time, size, structure and the
// first bytes of its header section, as the header sync asks for them.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvel_testing/servers.hpp"
#include "source_imap/config.hpp"
#include "source_imap/mime/header.hpp"
#include "source_imap/mime/header_text.hpp"
#include "source_imap/wire/open_testing.hpp"
#include "source_imap/wire/wire.hpp"

namespace source_imap::mime {
namespace {

namespace asio = boost::asio;
using orvel_source::Actor;
using orvel_source::Change;

const std::string kHeaderMessage =
    "From: =?utf-8?Q?Ren=C3=A9?= <rene@example.com>\r\nTo: alice@example.org\r\n"
    "Bcc: \"Hidden <x>\" <hidden@example.org>\r\n"
    "Subject: =?utf-8?B?4oI=?= =?utf-8?B?rA==?= caf\xE9\r\n"
    "Date: Tue, 01 Aug 2023 10:00:00 +0000\r\n"
    "Message-ID: <own@example.com>\r\nReferences: <root@example.com>\r\n"
    "List-Unsubscribe: <https://example.com/u>\r\n"
    "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
    "hello\r\n";

TEST(DovecotHeader, AServersFetchBecomesTheMessagesChanges) {
  orvel_testing::TestAuthority authority;
  orvel_testing::Dovecot dovecot{&authority};
  ASSERT_TRUE(authority.ok());
  ASSERT_TRUE(dovecot.ok()) << dovecot.error();
  ASSERT_TRUE(dovecot.put("alice", "INBOX", kHeaderMessage, {"\\Flagged"}));

  std::vector<wire::FetchItem> items;
  Config c;
  c.host = "localhost";
  c.user = "alice";
  c.port = dovecot.imaps_port();
  const bool ended = wire::testing::connect_then(
      c, "secret", [&](wire::Wire::Opening& opened) -> asio::awaitable<void> {
        EXPECT_TRUE(opened);
        if (!opened) co_return;
        wire::Wire& w = opened->wire;
        auto examine = co_await w.command(*wire::CommandBody::examine("INBOX"));
        EXPECT_TRUE(examine);
        auto fetch = co_await w.query(
            "UID FETCH 1:* (UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE "
            "BODY.PEEK[HEADER]<0.262145>)");
        EXPECT_TRUE(fetch);
        if (fetch && !fetch->data.empty()) items = fetch->data[0].items;
        co_await w.logout();
      });
  EXPECT_TRUE(ended);
  ASSERT_FALSE(items.empty());

  auto changes = header(std::nullopt, "acct", "acct:box:SU5CT1g", 5, items);
  ASSERT_TRUE(changes.has_value());
  ASSERT_EQ(changes->size(), 4u);  // nothing unreadable
  const auto& conversation = std::get<Change::Conversation>((*changes)[0].v).value;
  const auto& entry = std::get<Change::Entry>((*changes)[1].v).value;
  const auto& headers = std::get<Change::Headers>((*changes)[2].v).headers;
  const auto& link = std::get<Change::Link>((*changes)[3].v);
  EXPECT_EQ(entry.id, "acct:box:SU5CT1g:5:1");
  EXPECT_EQ(entry.author, (Actor{"Ren\u00e9", "rene@example.com"}));
  EXPECT_EQ(entry.to, (std::vector<Actor>{{"alice@example.org", "alice@example.org"}}));
  EXPECT_TRUE(entry.unread);
  EXPECT_TRUE(entry.starred);
  EXPECT_EQ(entry.size_estimate, kHeaderMessage.size());
  // The server's arrival time, not the Date field.
  EXPECT_GT(entry.date_ms, 1690884000000);
  ASSERT_EQ(entry.parts.size(), 1u);
  EXPECT_EQ(entry.parts[0].id, "1:text/plain:7bit:utf-8");
  EXPECT_EQ(conversation.title, "\u20ac caf\u00e9");
  EXPECT_EQ(conversation.id, alias_key("acct", "root@example.com"));
  EXPECT_EQ(link.keys, (std::vector<std::string>{alias_key("acct", "root@example.com"),
                                                 alias_key("acct", "own@example.com")}));
  EXPECT_EQ(headers.mid, "own@example.com");
  EXPECT_EQ(headers.refs, std::vector<std::string>{"root@example.com"});
  EXPECT_EQ(headers.bcc, std::vector<std::string>{"Hidden x <hidden@example.org>"});
  EXPECT_EQ(headers.unsub, "<https://example.com/u>");
}

}  // namespace
}  // namespace source_imap::mime
