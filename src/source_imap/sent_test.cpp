// The search text of a sent message's look.

#include "source_imap/sent.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source_imap/dovecot_testing.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/scripted_testing.hpp"

namespace source_imap {
namespace {

TEST(SentLookSearch, SearchesFromTheDayBeforeWithTwoDigitDays) {
  struct Case {
    std::string name;
    orvel_source::SentLook look;
    std::string want;
  };
  const int64_t half_past_midnight_march_6_2024 = 1709685000000;
  const std::vector<Case> cases = {
      {"just after midnight",
       {"Plans", {"a@example.com", "b@example.com"}, half_past_midnight_march_6_2024},
       "UID SEARCH SINCE 05-Mar-2024 SUBJECT \"Plans\" TO \"a@example.com\" TO \"b@example.com\""},
      {"the first of a month",
       {"x", {"a@example.com"}, 1709251200000},
       "UID SEARCH SINCE 29-Feb-2024 SUBJECT \"x\" TO \"a@example.com\""},
      {"before 1970", {"x", {"a"}, -1}, "UID SEARCH SINCE 30-Dec-1969 SUBJECT \"x\" TO \"a\""},
      {"letters outside ASCII as they are",
       {"Grüße", {"a"}, 0},
       "UID SEARCH SINCE 31-Dec-1969 SUBJECT \"Grüße\" TO \"a\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sent_look_search(c.look), c.want);
  }
}

TEST(SentElsewhere, OnGmailTheNewestMatchIsNamedByItsGmailId) {
  namespace os = orvel_source;
  const std::string sent = folder_id("acct", "[Gmail]/Sent Mail");
  Folders folders;
  folders[sent] = Folder{"[Gmail]/Sent Mail", "Sent Mail", false, os::CollectionRole::Sent};
  const std::string examine = "* 9 EXISTS\r\n* OK [UIDVALIDITY 4] ok\r\nG OK done\r\n";
  imap_testing::ReplyScript script;
  script.replies = {examine, "* SEARCH 3 9\r\nG OK done\r\n", examine,
                    "* 7 FETCH (UID 9 FLAGS () X-GM-MSGID 555 X-GM-THRID 1 X-GM-LABELS "
                    "(\\Sent))\r\nG OK done\r\n"};
  std::string got = "not run";
  const std::vector<os::SentLook> looks = {{"Plans", {"a@example.com"}, 1709685000000}};
  imap_testing::ScriptedImap scripted;
  {
    auto source = scripted.make({folders, {"IMAP4REV1", "X-GM-EXT-1"}}, script.server.port());
    auto act = [&](Imap& imap) -> boost::asio::awaitable<bool> {
      const auto found = co_await imap.sent_elsewhere({}, {}, looks, sent);
      got = !found    ? imap_testing::kind_of(found.error())
            : !*found ? "none"
                      : (*found)->entry + ((*found)->maybe ? " maybe" : "");
      co_return true;
    };
    scripted.run(act(*source));
  }
  script.server.finish();
  EXPECT_EQ(got, "acct:gm:555 maybe");
  ASSERT_EQ(script.seen.size(), 4u);
  EXPECT_EQ(script.seen[1],
            "G UID SEARCH SINCE 05-Mar-2024 SUBJECT \"Plans\" TO \"a@example.com\"\r\n");
  EXPECT_EQ(script.seen[3], "G UID FETCH 9 (UID FLAGS X-GM-MSGID X-GM-THRID X-GM-LABELS)\r\n");
}

}  // namespace
}  // namespace source_imap
