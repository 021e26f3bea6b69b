// Reading one message again by its entry id against a real Dovecot, and what
// a message that is still unreadable turns into.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "source_imap/dovecot_testing.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/fetch.hpp"

namespace source_imap::reread_dovecot_test {
namespace {

namespace asio = boost::asio;
namespace os = orvel_source;

class DovecotReread : public imap_testing::DovecotImap {};

// The kind of each change, and the reasons of problems.
std::string kinds(const std::vector<os::Change>& changes) {
  std::string out;
  for (const os::Change& c : changes) {
    out +=
        (out.empty() ? "" : " ") +
        std::visit([](const auto& k) { return std::string(std::decay_t<decltype(k)>::tag); }, c.v);
    if (const auto* p = std::get_if<os::Change::Problem>(&c.v)) out += "(" + p->reason + ")";
  }
  return out;
}

std::string outcome(const SourceResult<std::vector<os::Change>>& got) {
  if (got) return kinds(*got);
  if (const auto* p = std::get_if<SourceError::Provider>(&got.error().v))
    return "Provider " + p->value.reason.str() + " " + p->value.domain.str();
  return imap_testing::kind_of(got.error());
}

TEST_F(DovecotReread, AMessageIsReadAgainByItsEntryId) {
  const uint32_t plain = put("INBOX", "plain", "body");
  std::string big = "From: Bob <bob@example.com>\r\nSubject: big\r\n";
  while (big.size() < 300000) big += "X-Filler: " + std::string(70, 'x') + "\r\n";
  big += "\r\nbody\r\n";
  const uint32_t large = static_cast<uint32_t>(std::stoul(put_tool("put", {"INBOX"}, big)));
  const uint32_t gone = put("INBOX", "gone", "body");
  put_tool("expunge", {"INBOX", std::to_string(gone)});
  const uint32_t uidvalidity = static_cast<uint32_t>(status("INBOX").at("UIDVALIDITY"));
  const std::string inbox = folder_id("acct", "INBOX");
  struct Case {
    std::string name;
    std::string entry;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"read: the old entry removed first", entry_id(inbox, uidvalidity, plain),
       "RemoveEntry Conversation Entry Headers Link"},
      {"a cut header counts as read", entry_id(inbox, uidvalidity, large),
       "RemoveEntry Conversation Entry Headers Link Problem(headerTooLarge at IMAP FETCH HEADER: "
       "prefix limit)"},
      {"expunged", entry_id(inbox, uidvalidity, gone), "Gone"},
      {"another UIDVALIDITY", entry_id(inbox, uidvalidity + 1, plain), "Gone"},
      {"not an entry id", "acct:nothing", "Gone"},
      // The server refuses UID 0 every time: still unreadable.
      {"still unreadable", entry_id(inbox, uidvalidity, 0),
       "Provider unreadableMessage client at IMAP FETCH metadata: command refused"},
  };
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto got = co_await imap.reread(c.entry);
      EXPECT_EQ(outcome(got), c.outcome);
      if (got && !got->empty()) {
        const auto* removed = std::get_if<os::Change::RemoveEntry>(&got->front().v);
        EXPECT_TRUE(removed && removed->entry == c.entry);
      }
    }
  });
}

TEST_F(DovecotReread, AFolderMadeAgainRefusesTheOldEntry) {
  const uint32_t uid = put("Archive", "one", "body");
  const uint32_t uidvalidity = static_cast<uint32_t>(status("Archive").at("UIDVALIDITY"));
  put_tool("recreate", {"Archive"});
  put("Archive", "one", "body");
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    auto got = co_await imap.reread(entry_id(folder_id("acct", "Archive"), uidvalidity, uid));
    EXPECT_EQ(outcome(got), "Gone");
  });
}

TEST(RereadFailure, AProblemReasonGivesTheFailureItStandsFor) {
  struct Case {
    std::string reason;
    std::string failure;  // kind, reason and domain; empty: read
  };
  const std::vector<Case> cases = {
      {"headerTooLarge at IMAP FETCH HEADER: prefix limit", ""},
      {"unreadableMessage", ""},
      {"messageTooLarge at IMAP FETCH metadata: response limit",
       "Limit messageTooLarge client at IMAP FETCH metadata: response limit"},
      {"unreadableStructure at IMAP FETCH BODYSTRUCTURE: media type",
       "InvalidResponse unreadableStructure client at IMAP FETCH BODYSTRUCTURE: media type"},
      {"unreadableHeader at IMAP FETCH HEADER: header fields",
       "InvalidResponse unreadableHeader client at IMAP FETCH HEADER: header fields"},
      {"encrypted at x at y", "InvalidResponse unreadableMessage client at x at y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const auto failure = fetch::reread_failure(c.reason);
    std::string got;
    if (failure) {
      const auto* p = std::get_if<SourceError::Provider>(&failure->v);
      EXPECT_TRUE(p);
      if (!p) continue;
      EXPECT_FALSE(p->value.status);
      got = std::string(p->value.kind == os::FailureKind::Limit             ? "Limit"
                        : p->value.kind == os::FailureKind::InvalidResponse ? "InvalidResponse"
                                                                            : "other") +
            " " + p->value.reason.str() + " " + p->value.domain.str();
    }
    EXPECT_EQ(got, c.failure);
  }
}

}  // namespace
}  // namespace source_imap::reread_dovecot_test
