// The whole-inbox search of the split inboxes: which scopes and filters it
// takes, and that it keeps every match.

#include "orvel_store/inbox_search.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_store/pages_testing.hpp"

namespace orvel_store {
namespace inbox_search_test {
namespace {

using testing::kNow;
using testing::kOneDay;

std::vector<std::string> ids(const std::vector<search::Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.conversation);
  return out;
}

TEST(InboxSearchKeys, TheInboxOfASplitScopeNewestFirst) {
  testing::Pages p;
  p.thread("old", kNow - 3 * kOneDay, true);
  p.thread("new", kNow - kOneDay);
  p.thread("filed", kNow - kOneDay, false, {"acct:archive"});
  p.thread("aged", kNow - 40 * kOneDay, true);  // outside the inbox window
  p.publish();
  if (::testing::Test::HasFatalFailure()) return;

  struct Case {
    const char* name;
    std::string scope;
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"every inbox", "@split:@inboxes", "", {"new", "old"}},
      {"one inbox", "@split:acct:inbox", "", {"new", "old"}},
      {"a filter", "@split:@inboxes", "is:unread", {"old"}},
      {"a word", "@split:@inboxes", "ann", {"new", "old"}},
      {"a word nobody wrote", "@split:@inboxes", "zebra", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = inbox_search_keys(p.s, search::parse(c.text, kNow, 0), c.scope, kNow);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(ids(*got), c.want);
  }

  const std::vector<Case> refused = {
      {"no split scope", "@inboxes", "", {}},
      {"a split of a scope without an inbox", "@split:acct:archive", "", {}},
      {"an unknown mailbox", "@split:@inboxes", "in:nowhere", {}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto got = inbox_search_keys(p.s, search::parse(c.text, kNow, 0), c.scope, kNow);
    ASSERT_FALSE(got);
    EXPECT_TRUE(std::holds_alternative<Error::Invalid>(got.error().v)) << got.error().message();
  }
}

}  // namespace
}  // namespace inbox_search_test
}  // namespace orvel_store
