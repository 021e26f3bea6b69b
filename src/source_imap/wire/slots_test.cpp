// The connection slot table: which openings share a semaphore, and how many
// permits a new entry starts with.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source_imap/wire/slots.hpp"

namespace source_imap::wire {
namespace {

TEST(SlotTable, KeysFoldCaseAndTrailingDotsOfTheHost) {
  struct Case {
    const char* name;
    std::string host_a, user_a, host_b, user_b;
    bool shared;
  };
  const std::vector<Case> cases = {
      {"same text", "mail.example.org", "erin", "mail.example.org", "erin", true},
      {"host case, trailing dots and user case", "Mail.Example.ORG..", "Erin", "mail.example.org", "ERIN", true},
      {"another host", "mail.example.org", "erin", "mail2.example.org", "erin", false},
      {"another user", "mail.example.org", "erin", "mail.example.org", "erin2", false},
      {"user spaces are kept", "mail.example.org", "erin ", "mail.example.org", "erin", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvel_core::task::Semaphore a = SLOTS().semaphore(c.host_a, c.user_a);
    orvel_core::task::Semaphore b = SLOTS().semaphore(c.host_b, c.user_b);
    EXPECT_EQ(a.core() == b.core(), c.shared);
  }
}

TEST(SlotTable, GmailHostsGetSixPermitsOthersFour) {
  struct Case {
    const char* host;
    std::size_t permits;
  };
  const std::vector<Case> cases = {
      {"imap.gmail.com", 6},   {"IMAP.GMAIL.COM.", 6},         {"imap.googlemail.com", 6},
      {"gmail.com", 4},        {"imap.gmail.com.example", 4},  {"localhost", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(slot_permits(host_key(c.host)), c.permits);
    // A user of its own, so that no other test holds permits of the entry.
    orvel_core::task::Semaphore s = SLOTS().semaphore(c.host, "permits-count");
    EXPECT_EQ(s.available_permits(), c.permits);
  }
}

TEST(SlotTable, AFullEntryRefusesMore) {
  orvel_core::task::Semaphore s = SLOTS().semaphore("full.example.org", "frank");
  std::vector<orvel_core::task::SemaphorePermit> held;
  for (int i = 0; i < 4; ++i) {
    auto p = s.try_acquire();
    ASSERT_TRUE(p);
    held.push_back(std::move(*p));
  }
  EXPECT_FALSE(SLOTS().semaphore("FULL.example.org.", "Frank").try_acquire());
  held.pop_back();
  EXPECT_TRUE(SLOTS().semaphore("full.example.org", "frank").try_acquire());
}

}  // namespace
}  // namespace source_imap::wire
