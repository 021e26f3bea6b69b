// The one-click decision on header blocks: whose verdict is believed, which
// results and signatures count.

#include "source_imap/one_click.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <vector>

#include "source_imap/entry_id.hpp"
#include "source_imap/imap.hpp"
#include "source_imap/wire/testing.hpp"
#include "source_imap/wire/transport.hpp"

namespace source_imap {
namespace {

const std::string kResults =
    "Authentication-Results: mx.example.com; dkim=pass header.d=news.example.org\r\n";
const std::string kSignature =
    "DKIM-Signature: v=1; a=rsa-sha256; d=news.example.org;\r\n "
    "h=From:Subject:List-Unsubscribe:\r\n "
    "List-Unsubscribe-Post; b=abcdEFGH\r\n";
const std::string kFields =
    "List-Unsubscribe: <https://news.example.org/u>\r\nList-Unsubscribe-Post: "
    "List-Unsubscribe=One-Click\r\n"
    "Subject: news\r\n\r\n";

TEST(OneClick, OnlyATrustedPassingSignatureOfBothFieldsCounts) {
  const OneClickTrust provider{"example.com", false, "imap.example.com"};
  struct Case {
    std::string name;
    std::string header;
    std::optional<std::string> want;
    OneClickTrust trust;
  };
  const std::optional<std::string> none;
  const std::string domain = "news.example.org";
  const std::string big(kOneClickHeaderLimit, 'x');
  const std::vector<Case> cases = {
      {"signed and trusted", kResults + kSignature + kFields, domain, provider},
      {"any host under the provider",
       "Authentication-Results: a.b.mx.example.com; dkim=pass header.d=news.example.org\r\n" +
           kSignature + kFields,
       domain, provider},
      {"a host under another domain",
       "Authentication-Results: mx.example.net; dkim=pass header.d=news.example.org\r\n" +
           kSignature + kFields,
       none, provider},
      {"only the first field counts",
       "Authentication-Results: mx.example.net; dkim=pass header.d=news.example.org\r\n" +
           kResults + kSignature + kFields,
       none, provider},
      {"no verdict", kSignature + kFields, none, provider},
      {"a comment after pass",
       "Authentication-Results: mx.example.com; dkim=pass (good signature) "
       "header.d=news.example.org\r\n" +
           kSignature + kFields,
       domain, provider},
      {"more after pass",
       "Authentication-Results: mx.example.com; dkim=passed header.d=news.example.org\r\n" +
           kSignature + kFields,
       none, provider},
      {"blanks around the equals sign",
       "Authentication-Results: mx.example.com; dkim = pass header.d=news.example.org\r\n" +
           kSignature + kFields,
       none, provider},
      {"a failing result",
       "Authentication-Results: mx.example.com; dkim=fail header.d=news.example.org\r\n" +
           kSignature + kFields,
       none, provider},
      {"List-Unsubscribe-Post not signed",
       kResults + "DKIM-Signature: v=1; d=news.example.org; h=From:List-Unsubscribe; b=abcd\r\n" +
           kFields,
       none, provider},
      {"another signing domain",
       kResults +
           "DKIM-Signature: v=1; d=other.example.org; h=List-Unsubscribe:List-Unsubscribe-Post; "
           "b=abcd\r\n" +
           kFields,
       none, provider},
      {"the second signature counts",
       kResults +
           "DKIM-Signature: v=1; d=other.example.org; h=List-Unsubscribe:List-Unsubscribe-Post; "
           "b=x\r\n" +
           kSignature + kFields,
       domain, provider},
      {"header.b picks the signature",
       "Authentication-Results: mx.example.com; dkim=pass header.d=news.example.org "
       "header.b=abcdEF\r\n"
       "DKIM-Signature: d=news.example.org; h=List-Unsubscribe:List-Unsubscribe-Post; b=zzzz\r\n"
       "DKIM-Signature: d=news.example.org; h=List-Unsubscribe:List-Unsubscribe-Post; b=ab cd\r\n "
       "EFGH\r\n" +
           kFields,
       domain, provider},
      {"header.b matches no signature",
       "Authentication-Results: mx.example.com; dkim=pass header.d=news.example.org "
       "header.b=QQQQ\r\n" +
           kSignature + kFields,
       none, provider},
      {"header.i after its at sign",
       "Authentication-Results: mx.example.com; dkim=pass header.i=@news.example.org\r\n" +
           kSignature + kFields,
       domain, provider},
      {"trailing dots and capitals",
       "Authentication-Results: MX.Example.com; dkim=PASS header.d=News.Example.ORG.\r\n"
       "DKIM-Signature: d=NEWS.example.org..; h=list-unsubscribe : LIST-UNSUBSCRIBE-POST; b=a\r\n" +
           kFields,
       domain, provider},
      {"everything past the limit is unread",
       "X-Pad: " + big + "\r\n" + kResults + kSignature + kFields, none, provider},
      {"a fixture believes its own host",
       "Authentication-Results: 127.0.0.1; dkim=pass header.d=news.example.org\r\n" + kSignature +
           kFields,
       domain, OneClickTrust{std::nullopt, true, "127.0.0.1"}},
      {"a fixture believes localhost",
       "Authentication-Results: LocalHost; dkim=pass header.d=news.example.org\r\n" + kSignature +
           kFields,
       domain, OneClickTrust{std::nullopt, true, "127.0.0.1"}},
      {"a fixture believes no other host", kResults + kSignature + kFields, none,
       OneClickTrust{std::nullopt, true, "127.0.0.1"}},
      {"loopback without a fixture",
       "Authentication-Results: localhost; dkim=pass header.d=news.example.org\r\n" + kSignature +
           kFields,
       none, OneClickTrust{std::nullopt, false, "localhost"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(one_click_domain(c.header, c.trust), c.want);
  }
}

// The check of UID 12 on a scripted fixture server whose FETCH answer is
// `fetch`; what the check answers, as text.
std::string one_click_over(const std::string& fetch) {
  namespace asio = boost::asio;
  namespace os = orvel_source;
  const std::vector<std::string> replies = {
      "* 3 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\nG OK done\r\n", fetch};
  wire::testing::ScriptedServer server([&](int fd) {
    for (const std::string& reply : replies) {
      if (wire::testing::read_line(fd).empty()) return;
      wire::testing::send_all(fd, reply);
    }
    wire::testing::read_to_end(fd);
  });
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), server.port()});
  Config config;
  config.account = "acct";
  config.host = "127.0.0.1";
  config.test_profile = true;
  Folders folders;
  const std::string inbox = folder_id("acct", "INBOX");
  folders[inbox] = Folder{"INBOX", "INBOX", false, os::CollectionRole::Inbox};
  wire::Wire w(wire::Stream(wire::plain_transport(std::move(socket))),
               wire::make_client(wire::Sizing::Normal, false),
               wire::data_limit(wire::Sizing::Normal));
  auto imap = Imap::assemble(
      Imap::Opened{
          config, orvel_core::SecretText("secret"), {}, folders, std::move(w), false, false},
      {});
  std::string out = "not run";
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto got = co_await imap->one_click_check(entry_id(inbox, 7, 12));
        out = !got ? "failed" : got->value_or("none");
      },
      asio::detached);
  io.run();
  imap.reset();
  server.finish();
  return out;
}

TEST(OneClick, AnotherMessagesHeaderNeverDecides) {
  const std::string header =
      "Authentication-Results: localhost; dkim=pass header.d=news.example.org\r\n" + kSignature +
      kFields;
  const std::string body =
      "BODY[HEADER] {" + std::to_string(header.size()) + "}\r\n" + header + ")\r\n";
  struct Case {
    std::string name, fetch, want;
  };
  const std::vector<Case> cases = {
      {"its own header", "* 2 FETCH (UID 12 " + body + "G OK done\r\n", "news.example.org"},
      {"another UID's header", "* 5 FETCH (UID 99 " + body + "G OK done\r\n", "none"},
      {"another UID's header with flags", "* 5 FETCH (UID 99 FLAGS () " + body + "G OK done\r\n",
       "none"},
      {"a header without a UID", "* 2 FETCH (" + body + "G OK done\r\n", "news.example.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(one_click_over(c.fetch), c.want);
  }
}

}  // namespace
}  // namespace source_imap
