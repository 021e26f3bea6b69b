// Compose headers of a Gmail-form id, found through Gmail's extension on a
// scripted server.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source_imap/dovecot_testing.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/scripted_testing.hpp"

namespace source_imap {
namespace {

namespace asio = boost::asio;
namespace os = orvel_source;

TEST(ComposeHeaders, AGmailIdIsReadWhereTheServerFindsIt) {
  const std::string header =
      "From: a@example.com\r\nSubject: found\r\nMessage-ID: <g@example.com>\r\n\r\n";
  const std::string examine = "* 9 EXISTS\r\n* OK [UIDVALIDITY 3] ok\r\nG OK done\r\n";
  imap_testing::ReplyScript script;
  script.replies = {
      examine,
      "* SEARCH 8\r\nG OK done\r\n",
      examine,
      "* 2 FETCH (UID 8 FLAGS () INTERNALDATE \"05-Mar-2024 12:00:00 +0000\" RFC822.SIZE 100 "
      "BODYSTRUCTURE (\"TEXT\" "
      "\"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 4 1 NIL NIL NIL NIL) BODY[HEADER] {" +
          std::to_string(header.size()) + "}\r\n" + header + ")\r\nG OK done\r\n",
  };
  Folders folders;
  folders[folder_id("acct", "INBOX")] = Folder{"INBOX", "INBOX", false, os::CollectionRole::Inbox};
  folders[folder_id("acct", "[Gmail]/All Mail")] =
      Folder{"[Gmail]/All Mail", "All Mail", true, os::CollectionRole::All};
  std::string got = "not run";
  imap_testing::ScriptedImap scripted;
  {
    auto source = scripted.make({folders, {"IMAP4REV1", "X-GM-EXT-1"}}, script.server.port());
    auto act = [&](Imap& imap) -> asio::awaitable<bool> {
      const auto h = co_await imap.compose_headers("acct:gm:1234");
      got = h ? h->mid + " " + h->subject : imap_testing::kind_of(h.error());
      co_return true;
    };
    scripted.run(act(*source));
  }
  script.server.finish();
  EXPECT_EQ(got, "g@example.com found");
  ASSERT_EQ(script.seen.size(), 4u);
  EXPECT_EQ(script.seen[1], "G UID SEARCH X-GM-MSGID 1234\r\n");
  EXPECT_EQ(
      script.seen[3],
      "G UID FETCH 8 (UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])\r\n");
}

}  // namespace
}  // namespace source_imap
