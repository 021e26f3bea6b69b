#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_source/records.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace google_known_test {

using orvel_source::ReplicaEntry;
using testing::conversation;
using testing::entry;

// Gmail account "g" with three messages and a sent copy, and account "h"
// with one of its own.
struct GoogleKnown : testing::StartedProfile {
  GoogleKnown()
      : StartedProfile(
            "INSERT INTO accounts VALUES('g','Work','google','Me',NULL,0,'labels',1),"
            "('h','Home','google','Me',NULL,0,'labels',1);"
            "INSERT INTO collections VALUES('g','g:g:l:INBOX','Inbox','inbox'),('g','g:g:l:Z','Z','custom'),"
            "('g','g:g:l:A','A','custom'),('h','h:g:l:INBOX','Inbox','inbox');") {
    EXPECT_TRUE(s.schema_steps().init_google());
    add("g", "g:g:m:3", {"g:g:l:Z", "g:g:l:INBOX", "g:g:l:A"}, 3000);
    add("g", "g:g:m:1", {"g:g:l:INBOX"}, 1000);
    add("g", "g:g:m:2", {}, 2000);
    add("g", "g:out:1", {"g:g:l:INBOX"}, 4000);
    add("h", "h:g:m:1", {"h:g:l:INBOX"}, 5000);
    run("UPDATE entries SET unread=7,size_estimate=4096 WHERE id='g:g:m:1';"
        "UPDATE entries SET starred=1,size_estimate=NULL WHERE id='g:g:m:2';"
        "INSERT INTO google_seen VALUES('g','g:g:m:1','gen-1');"
        "INSERT INTO label_seen VALUES('g','g:g:m:1',88,1),('g','g:g:m:3',-4,1);");
  }
  void add(const std::string& a, const std::string& id, std::vector<std::string> boxes, std::int64_t date) {
    auto e = entry(id, "c-" + id, date, std::move(boxes));
    auto r = s.intake().ingest_target(
        a, {conversation("c-" + id, "Hello", date), orvel_source::Change::Entry{e}});
    ASSERT_TRUE(r) << r.error().message();
  }
  std::int64_t row_of(const std::string& id) { return count("SELECT row_id FROM entries WHERE id='" + id + "'"); }
  std::vector<std::string> ids(const std::vector<ReplicaEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
  }
};

TEST(GoogleKnownRead, EveryStoredMessageWithWhatTheSourceComparesItBy) {
  GoogleKnown p;
  auto known = p.s.account_book().google_known("g");
  ASSERT_TRUE(known) << known.error().message();
  ASSERT_EQ(p.ids(*known), (std::vector<std::string>{"g:g:m:1", "g:g:m:2", "g:g:m:3"}));
  const auto& one = (*known)[0];
  EXPECT_TRUE(one.unread);
  EXPECT_FALSE(one.starred);
  EXPECT_EQ(one.generation, "gen-1");
  EXPECT_EQ(one.size_estimate, 4096u);
  EXPECT_EQ(one.date_ms, 1000);
  EXPECT_EQ(one.history, 88u);
  EXPECT_EQ(one.order, p.row_of("g:g:m:1"));
  EXPECT_EQ(one.labels, std::vector<std::string>{"g:g:l:INBOX"});
  const auto& two = (*known)[1];
  EXPECT_TRUE(two.starred);
  EXPECT_FALSE(two.generation);
  EXPECT_FALSE(two.size_estimate);
  EXPECT_EQ(two.history, 0u);
  EXPECT_TRUE(two.labels.empty());
  // A mark at or below zero counts as none; labels ascending.
  EXPECT_EQ((*known)[2].history, 0u);
  EXPECT_EQ((*known)[2].labels, (std::vector<std::string>{"g:g:l:A", "g:g:l:INBOX", "g:g:l:Z"}));
}

TEST(GoogleKnownRead, CopiesFromAnotherComputerTakeItsOrder) {
  GoogleKnown p;
  p.run("CREATE TABLE IF NOT EXISTS repl_import(a TEXT PRIMARY KEY,seed TEXT) WITHOUT ROWID;"
        "INSERT INTO peer_entry_order VALUES('g','g:g:m:2',-5);");
  auto known = p.s.account_book().google_known("g");
  ASSERT_TRUE(known) << known.error().message();
  ASSERT_EQ(known->size(), 3u);
  EXPECT_EQ((*known)[1].order, -5);
  EXPECT_EQ((*known)[0].order, p.row_of("g:g:m:1"));
  // The subset keeps the stored row order.
  auto subset = p.s.account_book().google_subset("g", {"g:g:m:2"});
  ASSERT_TRUE(subset) << subset.error().message();
  EXPECT_EQ((*subset)[0].order, p.row_of("g:g:m:2"));
}

TEST(GoogleKnownRead, ASubsetFollowsTheGivenIdsAndSkipsWhatIsNotStored) {
  GoogleKnown p;
  auto subset = p.s.account_book().google_subset("g", {"g:g:m:3", "g:g:m:9", "h:g:m:1", "g:out:1", "g:g:m:3"});
  ASSERT_TRUE(subset) << subset.error().message();
  EXPECT_EQ(p.ids(*subset), (std::vector<std::string>{"g:g:m:3", "g:out:1", "g:g:m:3"}));
  EXPECT_EQ((*subset)[0].labels, (std::vector<std::string>{"g:g:l:A", "g:g:l:INBOX", "g:g:l:Z"}));
  auto none = p.s.account_book().google_subset("g", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(GoogleKnownRead, AnEstimateBeyondItsRangeIsAnError) {
  GoogleKnown p;
  p.run("UPDATE entries SET size_estimate=4294967296 WHERE id='g:g:m:3'");
  EXPECT_FALSE(p.s.account_book().google_known("g"));
  EXPECT_FALSE(p.s.account_book().google_subset("g", {"g:g:m:3"}));
  EXPECT_TRUE(p.s.account_book().google_subset("g", {"g:g:m:1"}));
}

}  // namespace google_known_test
}  // namespace orvel_store
