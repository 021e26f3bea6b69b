#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvel_store/pages_testing.hpp"
#include "orvel_store/reading/reader_reads.hpp"

namespace orvel_store {
namespace reading_target_test {

using testing::kNow;
using testing::Pages;

// Inbox conversations "old" (read), "new" (read, newest), "u1" and "u2"
// (unread, same date) and "arch" (archived, unread), published.
struct Inbox : Pages {
  Inbox() {
    thread("old", kNow - 5000);
    thread("new", kNow - 1000);
    thread("u2", kNow - 3000, true);
    thread("u1", kNow - 3000, true);
    thread("arch", kNow - 500, true, {"acct:archive"});
  }
  // Gives each message of `conversation` a stored body, and `missing` a part
  // still to fetch.
  void parts(const std::string& conversation, bool missing) {
    run("INSERT INTO parts VALUES('acct','" + conversation +
        ".1','1','text/plain',NULL,5,1,X'6869','hi')");
    if (missing)
      run("INSERT INTO parts VALUES('acct','" + conversation +
          ".1','2','application/pdf','a.pdf',5,1,NULL,NULL)");
  }
};

TEST(StoreReadingTarget, PicksTheMostUnreadThenTheNewestInboxConversation) {
  struct Case {
    const char* name;
    std::vector<std::string> complete;  // every body stored
    std::vector<std::string> missing;   // a part still to fetch
    bool only_unfetched;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      // Same unread value and date: the lower id.
      {"unread first, ties by id", {"old", "new", "u1", "u2"}, {}, false, "u1"},
      {"every body stored", {"old", "new", "u1", "u2"}, {}, true, std::nullopt},
      {"only the unfetched", {"u1", "u2", "new"}, {"old"}, true, "old"},
      {"unfetched by unread", {"old", "new"}, {"u2", "u1"}, true, "u1"},
      // Messages without parts have nothing to fetch.
      {"no parts at all", {}, {}, true, std::nullopt},
      // The archived conversation has a part to fetch but is not in the inbox.
      {"archive left out", {"old", "new", "u1", "u2"}, {"arch"}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inbox p;
    for (const auto& id : c.complete) p.parts(id, false);
    for (const auto& id : c.missing) p.parts(id, true);
    p.publish();
    auto got = p.s.reader_reads().reading_target("acct", c.only_unfetched);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(StoreReadingTarget, NoneForAnAccountWithoutInboxConversations) {
  Inbox p;
  p.publish();
  for (bool only : {false, true}) {
    auto got = p.s.reader_reads().reading_target("nobody", only);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, std::nullopt);
  }
  // Read ones only: the newest wins.
  p.run("UPDATE entries SET unread=0");
  p.publish();
  auto got = p.s.reader_reads().reading_target("acct", false);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, std::optional<std::string>("new"));
}

}  // namespace reading_target_test
}  // namespace orvel_store
