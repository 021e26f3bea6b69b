// The sent-elsewhere check against a real Dovecot: draft copies and sent
// messages are put there through imaplib.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "source_imap/dovecot_testing.hpp"
#include "source_imap/entry_id.hpp"

namespace source_imap {
namespace {

namespace asio = boost::asio;
namespace os = orvel_source;

class DovecotSentElsewhere : public imap_testing::DovecotImap {
 protected:
  std::string put_message(const std::string& folder, const std::string& mid,
                          const std::string& subject, const std::string& to) {
    const std::string message = "From: alice@example.com\r\nTo: " + to + "\r\nSubject: " + subject +
                                "\r\nMessage-ID: " + mid + "\r\n\r\nbody\r\n";
    const auto uid = static_cast<uint32_t>(std::stoul(put_tool("put", {folder}, message)));
    return entry_id(folder_id("acct", folder),
                    static_cast<uint32_t>(status(folder).at("UIDVALIDITY")), uid);
  }
};

TEST_F(DovecotSentElsewhere, DraftsThenMessageIdsThenLooks) {
  const std::string draft =
      put_message("Drafts", "<draft@example.com>", "Report", "bob@example.com");
  const std::string sent_draft =
      put_message("Drafts", "<old-draft@example.com>", "Report", "bob@example.com");
  put_tool("expunge", {"Drafts", std::to_string(split_entry_id(sent_draft)->uid)});
  const std::string moved =
      put_message("Archive", "<moved@example.com>", "Report", "bob@example.com");
  put_tool("recreate", {"Archive"});
  put_message("Archive", "<other@example.com>", "Other", "bob@example.com");

  const std::string by_id = put_message("Sent", "<sent1@example.com>", "Report", "bob@example.com");
  put_message("Sent", "<w1@example.com>", "Weekly", "carol@example.com");
  const std::string newest_weekly =
      put_message("Sent", "<w2@example.com>", "Weekly news", "Carol <carol@example.com>");
  const std::string sent = folder_id("acct", "Sent");
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const os::SentLook weekly{"Weekly", {"carol@example.com"}, now};
  const os::SentLook report{"Report", {"bob@example.com"}, now};

  struct Case {
    std::string name;
    std::vector<std::string> copies, message_ids;
    std::vector<os::SentLook> looks;
    std::optional<std::string> folder;
    std::optional<os::SentCopy> want;
  };
  const std::vector<Case> cases = {
      {"the draft is still there", {draft}, {"<sent1@example.com>"}, {report}, sent, std::nullopt},
      {"gone copies are passed over",
       {sent_draft, moved, "acct:nonsense"},
       {},
       {},
       sent,
       std::nullopt},
      {"found by Message-ID before any look",
       {sent_draft},
       {"<nothing@example.com>", "sent1@example.com"},
       {weekly},
       sent,
       os::SentCopy{by_id, false}},
      {"the newest of two matches of a look",
       {},
       {},
       {weekly},
       sent,
       os::SentCopy{newest_weekly, true}},
      {"a look with a quote is skipped",
       {},
       {},
       {os::SentLook{"Wee\"kly", {"carol@example.com"}, now}, os::SentLook{"Weekly", {"a\\b"}, now},
        weekly},
       sent,
       os::SentCopy{newest_weekly, true}},
      {"a look of other recipients",
       {},
       {},
       {os::SentLook{"Weekly", {"dave@example.com"}, now}},
       sent,
       std::nullopt},
      {"a look from long ago still matches a later copy",
       {},
       {},
       {os::SentLook{"Report", {"bob@example.com"}, 0}},
       sent,
       os::SentCopy{by_id, true}},
      {"an unknown Sent folder", {}, {}, {weekly}, folder_id("acct", "Nowhere"), std::nullopt},
      {"no Sent folder", {}, {"sent1@example.com"}, {weekly}, std::nullopt, std::nullopt},
  };
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::optional<std::string_view> folder =
          c.folder ? std::optional<std::string_view>(*c.folder) : std::nullopt;
      const auto got = co_await imap.sent_elsewhere(c.copies, c.message_ids, c.looks, folder);
      EXPECT_TRUE(got) << imap_testing::kind_of(got.error());
      if (got) {
        EXPECT_EQ(*got, c.want);
      }
    }
    // A Message-ID looked for in a folder the account does not have.
    const std::vector<std::string> ids = {"sent1@example.com"};
    const auto unknown = co_await imap.sent_elsewhere({}, ids, {}, folder_id("acct", "Nowhere"));
    EXPECT_FALSE(unknown);
    if (!unknown) {
      EXPECT_EQ(imap_testing::kind_of(unknown.error()), "Gone");
    }
  });
}

}  // namespace
}  // namespace source_imap
