// The body structure walk over what a real Dovecot reports for a message
// put there through imaplib: the structure of alternative bodies, an inline
// image and an attachment with an extended file name, as a server writes it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_testing/servers.hpp"
#include "source_imap/config.hpp"
#include "source_imap/mime/parts.hpp"
#include "source_imap/wire/open_testing.hpp"
#include "source_imap/wire/wire.hpp"

namespace source_imap::mime {
namespace {

namespace asio = boost::asio;
using orvel_source::Part;

constexpr std::string_view kHtml = "<p>cafe <img src=\"cid:logo-1\"></p>";

const std::string kMessage =
    "From: Sender <sender@example.com>\r\nTo: alice@example.org\r\nSubject: Parts\r\n"
    "Message-ID: <parts@example.com>\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
    "--outer\r\nContent-Type: multipart/related; boundary=\"rel\"\r\n\r\n"
    "--rel\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
    "--alt\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
    "caf=C3=A9\r\n"
    "--alt\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
    + std::string(kHtml) + "\r\n"
    "--alt--\r\n"
    "--rel\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\nContent-ID: <logo-1>\r\n"
    "Content-Disposition: inline\r\n\r\n"
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==\r\n"
    "--rel--\r\n"
    "--outer\r\nContent-Type: application/pdf; name=\"fallback.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment; filename*=UTF-8''%E2%82%AC.pdf\r\n\r\n"
    "JVBERi0xLjQK\r\n"
    "--outer\r\nContent-Type: text/plain\r\nContent-Disposition: attachment\r\n\r\n"
    "notes\r\n"
    "--outer--\r\n";

TEST(DovecotParts, AServersStructureBecomesItsParts) {
  orvel_testing::TestAuthority authority;
  orvel_testing::Dovecot dovecot{&authority};
  ASSERT_TRUE(authority.ok());
  ASSERT_TRUE(dovecot.ok()) << dovecot.error();
  ASSERT_TRUE(dovecot.put("alice", "INBOX", kMessage, {}));

  std::optional<wire::Value> structure;
  Config c;
  c.host = "localhost";
  c.user = "alice";
  c.port = dovecot.imaps_port();
  const bool ended = wire::testing::connect_then(c, "secret", [&](wire::Wire::Opening& opened) -> asio::awaitable<void> {
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    wire::Wire& w = opened->wire;
    auto examine = co_await w.command(*wire::CommandBody::examine("INBOX"));
    EXPECT_TRUE(examine);
    auto fetch = co_await w.query("UID FETCH 1:* (BODYSTRUCTURE)");
    EXPECT_TRUE(fetch);
    if (fetch && !fetch->data.empty())
      for (const wire::FetchItem& item : fetch->data[0].items)
        if (item.name == "BODYSTRUCTURE") structure = item.value;
    co_await w.logout();
  });
  EXPECT_TRUE(ended);
  ASSERT_TRUE(structure.has_value());

  std::vector<Part> list;
  ASSERT_TRUE(parts(*structure, "", list).has_value());
  ASSERT_EQ(list.size(), 5u);
  std::vector<std::string> ids, names;
  for (const Part& p : list) {
    ids.push_back(p.id);
    names.push_back(p.filename.value_or("-"));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"1.1.1:text/plain:quoted-printable:utf-8", "1.1.2:text/html:7bit:utf-8",
                                           "1.2:image/png:base64:unknown", "2", "3"}));
  EXPECT_EQ(names, (std::vector<std::string>{"-", "-", "unnamed part", "\u20AC.pdf", "unnamed part"}));
  EXPECT_EQ(list[0].charset, "utf-8");
  EXPECT_TRUE(list[0].downloadable && list[1].downloadable);
  EXPECT_FALSE(list[2].downloadable || list[3].downloadable || list[4].downloadable);
  EXPECT_EQ(list[2].cid, "logo-1");
  EXPECT_EQ(list[1].size, kHtml.size());  // as written, without the line end
  EXPECT_TRUE(list[3].estimated);
  EXPECT_EQ(list[3].size, 12u * 57 / 78);
  EXPECT_EQ(list[4].mime, "text/plain");
  EXPECT_EQ(list[4].charset, std::nullopt);
}

}  // namespace
}  // namespace source_imap::mime
