// The probe where Dovecot cannot show it: Gmail's ids and labels, and
// answers without the flags asked for.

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

const std::string kProbeInbox = folder_id("acct", "INBOX");
const std::string kProbeAll = folder_id("acct", "[Gmail]/All Mail");
const std::string kProbeWork = folder_id("acct", "Work");

Folders probe_folders() {
  Folders f;
  f[kProbeInbox] = Folder{"INBOX", "INBOX", false, os::CollectionRole::Inbox};
  f[kProbeAll] = Folder{"[Gmail]/All Mail", "All Mail", true, os::CollectionRole::All};
  f[kProbeWork] = Folder{"Work", "Work", false, os::CollectionRole::Custom};
  return f;
}

std::string probe_examine(uint32_t uidvalidity) {
  return "* 9 EXISTS\r\n* OK [UIDVALIDITY " + std::to_string(uidvalidity) + "] ok\r\nG OK done\r\n";
}

std::string probe_text(const SourceResult<std::optional<std::vector<os::Change>>>& got) {
  if (!got) return imap_testing::kind_of(got.error());
  if (!*got) return "none";
  std::string out;
  for (const os::Change& c : **got) {
    const auto& p = std::get<os::Change::Place>(c.v);
    out += p.entry + " [";
    for (const std::string& b : p.boxes)
      out += (b == kProbeInbox ? "inbox " : b == kProbeWork ? "work " : b + " ");
    out += "] " + std::string(p.unread ? "unread" : "read") + (p.starred ? " flagged" : "") + "\n";
  }
  return out;
}

TEST(Probe, GmailIdsArePlacedByTheirLabels) {
  const std::string gmail_search = "G UID SEARCH X-GM-MSGID 1234\r\n";
  const std::string row_fetch = "G UID FETCH 8 (UID FLAGS X-GM-MSGID X-GM-THRID X-GM-LABELS)\r\n";
  struct Case {
    std::string name;
    std::string target;
    std::vector<std::string> replies;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"labels give the boxes",
       "acct:gm:1234",
       {probe_examine(3), "* SEARCH 8\r\nG OK done\r\n",
        "* 2 FETCH (UID 8 FLAGS (\\Flagged) X-GM-MSGID 1234 X-GM-THRID 77 X-GM-LABELS (\\Inbox "
        "Work))\r\nG OK "
        "done\r\n"},
       "acct:gm:1234 [inbox work ] unread flagged\n"},
      {"a row of another message",
       "acct:gm:1234",
       {probe_examine(3), "* SEARCH 8\r\nG OK done\r\n",
        "* 2 FETCH (UID 8 FLAGS () X-GM-MSGID 999 X-GM-THRID 77 X-GM-LABELS ())\r\nG OK done\r\n"},
       "Uncertain"},
      {"in no folder", "acct:gm:1234", {probe_examine(3), "* SEARCH\r\nG OK done\r\n"}, "none"},
      {"a plain id takes the plain road",
       entry_id(kProbeWork, 5, 3),
       {probe_examine(5), "* 1 FETCH (UID 3 FLAGS (\\Seen))\r\nG OK done\r\n"},
       entry_id(kProbeWork, 5, 3) + " [work ] read\n"},
      {"an answer without flags",
       entry_id(kProbeWork, 5, 3),
       {probe_examine(5), "* 1 FETCH (UID 3)\r\nG OK done\r\n"},
       "none"},
      {"an answer for another UID",
       entry_id(kProbeWork, 5, 3),
       {probe_examine(5), "* 1 FETCH (UID 4 FLAGS (\\Seen))\r\nG OK done\r\n"},
       "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    imap_testing::ReplyScript script;
    script.replies = c.replies;
    std::string got = "not run";
    imap_testing::ScriptedImap scripted;
    {
      auto source =
          scripted.make({probe_folders(), {"IMAP4REV1", "X-GM-EXT-1"}}, script.server.port());
      auto act = [&](Imap& imap) -> asio::awaitable<bool> {
        os::ProbeRequest request;
        request.targets.push_back(os::Target{c.target, std::nullopt});
        got = probe_text(co_await imap.probe(std::move(request)));
        co_return true;
      };
      scripted.run(act(*source));
    }
    script.server.finish();
    EXPECT_EQ(got, c.want);
    if (c.target.starts_with("acct:gm:")) {
      ASSERT_GE(script.seen.size(), 2u);
      EXPECT_EQ(script.seen[0], "G EXAMINE \"[Gmail]/All Mail\"\r\n");
      EXPECT_EQ(script.seen[1], gmail_search);
      if (script.seen.size() > 2) {
        EXPECT_EQ(script.seen[2], row_fetch);
      }
    } else {
      ASSERT_EQ(script.seen.size(), 2u);
      EXPECT_EQ(script.seen[1], "G UID FETCH 3 (UID FLAGS)\r\n");
    }
  }
}

}  // namespace
}  // namespace source_imap
