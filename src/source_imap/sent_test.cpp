// The search text of a sent message's look.

#include "source_imap/sent.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace source_imap
