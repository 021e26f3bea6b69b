// Reading headers of messages put in a real Dovecot through imaplib: plain
// messages of several folders, a header too large for the prefix read, and
// messages that are gone by the time they are asked for.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "source_imap/dovecot_testing.hpp"
#include "source_imap/entry_id.hpp"

namespace source_imap::fetch_dovecot_test {
namespace {

namespace asio = boost::asio;
namespace os = orvel_source;

class DovecotFetch : public imap_testing::DovecotImap {
 protected:
  // Examines `mailbox` and reads `uids` of it; `uidvalidity` gets what
  // EXAMINE reported.
  static asio::awaitable<SourceResult<Imap::MessageChanges>> read(Imap& imap,
                                                                  const std::string& mailbox,
                                                                  std::vector<uint32_t> uids,
                                                                  uint32_t& uidvalidity) {
    auto state = co_await imap.lock_state();
    auto examined = co_await state->wire.examine(mailbox);
    EXPECT_TRUE(examined);
    if (!examined) co_return orvel_core::Err(std::move(examined).error());
    uidvalidity = examined->first;
    co_return co_await Imap::fetch_headers(imap, *state, folder_id("acct", mailbox), uidvalidity,
                                           uids);
  }
};

template <class K>
const K* first_of(const std::vector<os::Change>& changes) {
  for (const os::Change& c : changes) {
    if (const K* k = std::get_if<K>(&c.v)) return k;
  }
  return nullptr;
}

std::vector<std::string> problems(const std::vector<os::Change>& changes) {
  std::vector<std::string> out;
  for (const os::Change& c : changes) {
    if (const auto* p = std::get_if<os::Change::Problem>(&c.v)) out.push_back(p->reason);
  }
  return out;
}

TEST_F(DovecotFetch, MessagesOfEachFolderBecomeTheirEntries) {
  // Nine messages make a full batch and one more.
  std::vector<uint32_t> inbox;
  for (int i = 0; i < 9; ++i)
    inbox.push_back(put("INBOX", "in" + std::to_string(i), "body",
                        i == 3 ? std::vector<std::string>{"\\Seen"} : std::vector<std::string>{}));
  const uint32_t archived = put("Archive", "kept", "old mail", {"\\Seen", "\\Flagged"});
  struct Case {
    std::string mailbox;
    std::vector<uint32_t> uids;
    std::vector<std::string> subjects;
  };
  std::vector<std::string> inbox_subjects;
  for (int i = 0; i < 9; ++i) inbox_subjects.push_back("in" + std::to_string(i));
  // Asked for out of order; the answer is by UID.
  std::vector<uint32_t> asked(inbox.rbegin(), inbox.rend());
  const std::vector<Case> cases = {{"INBOX", asked, inbox_subjects},
                                   {"Archive", {archived}, {"kept"}}};
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.mailbox);
      uint32_t uidvalidity = 0;
      auto got = co_await read(imap, c.mailbox, c.uids, uidvalidity);
      EXPECT_TRUE(got) << imap_testing::kind_of(got.error());
      if (!got) continue;
      EXPECT_EQ(got->size(), c.uids.size());
      if (got->size() != c.uids.size()) continue;
      std::size_t i = 0;
      const std::string folder = folder_id("acct", c.mailbox);
      for (const auto& [uid, changes] : *got) {
        const auto* entry = first_of<os::Change::Entry>(changes);
        const auto* conversation = first_of<os::Change::Conversation>(changes);
        const auto* headers = first_of<os::Change::Headers>(changes);
        EXPECT_TRUE(entry && conversation && headers);
        if (!entry || !conversation || !headers) continue;
        EXPECT_EQ(entry->value.id, entry_id(folder, uidvalidity, uid));
        EXPECT_EQ(entry->value.boxes, std::vector<std::string>{folder});
        EXPECT_EQ(entry->value.author.address, "bob@example.com");
        EXPECT_EQ(conversation->value.title, c.subjects[i]);
        EXPECT_EQ(headers->headers.mid, c.subjects[i] + "@example.com");
        EXPECT_EQ(problems(changes), std::vector<std::string>{});
        const bool seen = c.mailbox == "Archive" || uid == inbox[3];
        EXPECT_EQ(entry->value.unread, !seen) << uid;
        EXPECT_EQ(entry->value.starred, c.mailbox == "Archive") << uid;
        ++i;
      }
    }
    // Nothing asked, nothing read.
    uint32_t uidvalidity = 0;
    auto none = co_await read(imap, "INBOX", {}, uidvalidity);
    EXPECT_TRUE(none && none->empty());
  });
  // The header was only peeked at.
  EXPECT_EQ(status("INBOX").at("UNSEEN"), 8u);
}

TEST_F(DovecotFetch, AHeaderBeyondThePrefixIsMarkedAndGoneMessagesAreLeftOut) {
  std::string big = "From: Bob <bob@example.com>\r\nSubject: big\r\n";
  while (big.size() < 300000) big += "X-Filler: " + std::string(70, 'x') + "\r\n";
  big += "\r\nbody\r\n";
  const uint32_t large = static_cast<uint32_t>(std::stoul(put_tool("put", {"INBOX"}, big)));
  const uint32_t plain = put("INBOX", "plain", "body");
  const uint32_t expunged = put("INBOX", "gone", "body");
  put_tool("expunge", {"INBOX", std::to_string(expunged)});
  const std::vector<std::string> cut = {"headerTooLarge at IMAP FETCH HEADER: prefix limit"};
  const std::vector<std::string> none;
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    uint32_t uidvalidity = 0;
    // One UID was expunged, another never was.
    const std::vector<uint32_t> asked = {large, expunged, plain, 4000};
    auto got = co_await read(imap, "INBOX", asked, uidvalidity);
    EXPECT_TRUE(got) << imap_testing::kind_of(got.error());
    if (!got) co_return;
    EXPECT_EQ(got->size(), 2u);
    EXPECT_TRUE(got->contains(large) && got->contains(plain));
    if (got->size() != 2 || !got->contains(large) || !got->contains(plain)) co_return;
    EXPECT_EQ(problems(got->at(large)), cut);
    const auto* conversation = first_of<os::Change::Conversation>(got->at(large));
    EXPECT_TRUE(conversation && conversation->value.title == std::string_view("big"));
    EXPECT_EQ(problems(got->at(plain)), none);
  });
}

TEST_F(DovecotFetch, ARefusedMessageCostsANewConnectionEachTimeAndBecomesAPlaceholder) {
  // The server refuses every command about UID 0, as it would a message it
  // cannot answer for; each refusal is followed by a new connection.
  const uint32_t plain = put("INBOX", "plain", "body");
  struct Case {
    std::string name;
    bool changed_uidvalidity;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"same folder", false,
       "1 placeholder: unreadableMessage at IMAP FETCH metadata: command refused"},
      {"folder recreated meanwhile", true, "InvalidCheckpoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open({}, [&](Imap& imap) -> asio::awaitable<void> {
      auto state = co_await imap.lock_state();
      auto examined = co_await state->wire.examine("INBOX");
      EXPECT_TRUE(examined);
      if (!examined) co_return;
      const uint32_t uidvalidity = examined->first + (c.changed_uidvalidity ? 1 : 0);
      const std::vector<uint32_t> uids = {0, plain};
      auto got =
          co_await Imap::fetch_headers(imap, *state, folder_id("acct", "INBOX"), uidvalidity, uids);
      std::string outcome;
      if (!got) {
        outcome = imap_testing::kind_of(got.error());
      } else if (got->size() == 2 && got->contains(plain)) {
        const auto* placeholder = first_of<os::Change::Conversation>(got->at(0));
        const std::vector<std::string> reasons = problems(got->at(0));
        outcome =
            std::to_string(problems(got->at(plain)).size() + 1) +
            (placeholder && placeholder->value.title == os::kUnreadableTitle ? " placeholder: "
                                                                             : " entry: ") +
            (reasons.size() == 1 ? reasons[0] : "?");
      }
      EXPECT_EQ(outcome, c.outcome);
    });
  }
}

TEST_F(DovecotFetch, MalformedMessagesBecomeEntriesWithTheirReason) {
  struct Case {
    std::string name;
    std::string message;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a header line that is no field", "garbage line without colon\r\n\r\nbody\r\n",
       "unreadableHeader at IMAP FETCH HEADER: header fields"},
      {"a media type without subtype",
       "From: a@example.com\r\nSubject: empty\r\nMIME-Version: 1.0\r\nContent-Type: "
       "text/\r\n\r\nbody\r\n",
       "unreadableStructure at IMAP FETCH BODYSTRUCTURE: media type"},
      {"a part without media type",
       "From: a@example.com\r\nSubject: mp\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
       "boundary=q\r\n\r\n--q\r\nContent-Type: \r\n\r\nx\r\n--q--\r\n",
       "unreadableStructure at IMAP FETCH BODYSTRUCTURE: media type"},
  };
  std::vector<uint32_t> uids;
  for (const Case& c : cases)
    uids.push_back(static_cast<uint32_t>(std::stoul(put_tool("put", {"INBOX"}, c.message))));
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    uint32_t uidvalidity = 0;
    auto got = co_await read(imap, "INBOX", uids, uidvalidity);
    EXPECT_TRUE(got) << imap_testing::kind_of(got.error());
    if (!got) co_return;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      const auto found = got->find(uids[i]);
      EXPECT_NE(found, got->end());
      if (found == got->end()) continue;
      // Still an entry of its folder, with the reason it cannot be read.
      const auto* entry = first_of<os::Change::Entry>(found->second);
      EXPECT_TRUE(entry &&
                  entry->value.id == entry_id(folder_id("acct", "INBOX"), uidvalidity, uids[i]));
      EXPECT_EQ(problems(found->second), std::vector<std::string>{cases[i].reason});
    }
  });
}

TEST_F(DovecotFetch, AMessageTooLargeForALightConnectionIsMarkedSo) {
  // A light connection takes no answer above 16 KiB: the message's header
  // alone is more.
  std::string big = "From: Bob <bob@example.com>\r\nSubject: wide\r\n";
  while (big.size() < 40000) big += "X-Filler: " + std::string(70, 'x') + "\r\n";
  big += "\r\nbody\r\n";
  const uint32_t wide = static_cast<uint32_t>(std::stoul(put_tool("put", {"INBOX"}, big)));
  const uint32_t plain = put("INBOX", "plain", "body");
  const std::vector<std::string> marked = {
      "messageTooLarge at IMAP FETCH metadata: response limit"};
  const std::vector<std::string> none;
  open_with(
      settings(), {},
      [&](Imap& imap) -> asio::awaitable<void> {
        uint32_t uidvalidity = 0;
        const std::vector<uint32_t> uids = {wide, plain};
        auto got = co_await read(imap, "INBOX", uids, uidvalidity);
        EXPECT_TRUE(got) << imap_testing::kind_of(got.error());
        if (!got) co_return;
        EXPECT_EQ(got->size(), 2u);
        if (got->contains(wide)) {
          EXPECT_EQ(problems(got->at(wide)), marked);
        }
        if (got->contains(plain)) {
          EXPECT_EQ(problems(got->at(plain)), none);
        }
      },
      true);
}

}  // namespace
}  // namespace source_imap::fetch_dovecot_test
