// Recording the watcher event feed: new mail, finished sends and changes of
// an account's sync trouble, and the one filling of a new event table.

#include "orvel_store/upkeep/owner_upkeep.hpp"
#include "orvel_store/watcher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "orvel_store/pages_testing.hpp"
#include "orvel_store/queries/queries.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_store {
namespace watcher_events_test {
namespace {

using testing::kNow;

using Event = std::tuple<std::string, std::optional<std::string>, std::optional<std::int64_t>,
                         std::optional<std::string>>;  // kind, entry, operation, detail

std::vector<Event> events(testing::Pages& p) {
  auto rows = p.c.query_rows<std::string, std::optional<std::string>, std::optional<std::int64_t>,
                             std::optional<std::string>>(
      "SELECT kind,entry,operation,detail FROM watcher_event ORDER BY seq");
  EXPECT_TRUE(rows) << rows.error().message();
  std::vector<Event> out;
  if (rows)
    for (auto& r : *rows) out.push_back(std::move(r));
  return out;
}

// Stores message `id` in `boxes` and notes its arrival.
void arrives(testing::Pages& p, const std::string& id, const std::string& from, std::vector<std::string> boxes,
             bool unread = true) {
  p.mail({.id = id, .conversation = "c", .date = kNow, .boxes = std::move(boxes), .unread = unread,
          .endpoint = from});
  p.run("INSERT INTO arrival(a,entry,conversation,at_ms) VALUES('acct','" + id + "','c',7)");
}

TEST(WatcherEvents, NewMailThatIsNotThePersonsOwn) {
  testing::Pages p;
  p.conversation("c", kNow);
  p.run("INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
        "VALUES('acct','h',993,'tls','Login@Example.org',NULL,'cred',0,'')");
  arrives(p, "new", "ann@example.com", {"acct:inbox"});
  arrives(p, "read and filed", "bo@example.com", {"acct:archive"}, false);
  arrives(p, "own address", "ME@example.com", {"acct:inbox"});
  arrives(p, "imap login", "login@example.org", {"acct:inbox"});
  arrives(p, "sent", "cy@example.com", {"acct:sent"});
  arrives(p, "draft", "cy@example.com", {"acct:drafts"});
  p.mail({.id = "no address", .conversation = "c", .date = kNow, .endpoint = ""});
  p.run("UPDATE entries SET endpoint=NULL WHERE id='no address';"
        "INSERT INTO arrival(a,entry,conversation,at_ms) VALUES('acct','no address','c',8);"
        // Noted again, the same message records no second event.
        "INSERT INTO arrival(a,entry,conversation,at_ms) VALUES('acct','new','c',9)");
  EXPECT_EQ(events(p), (std::vector<Event>{{"message.new", "new", std::nullopt, std::nullopt},
                                           {"message.new", "read and filed", std::nullopt, std::nullopt},
                                           {"message.new", "no address", std::nullopt, std::nullopt}}));
  EXPECT_EQ(p.count("SELECT count(*) FROM watcher_event WHERE conversation='c' AND at_ms=7"), 2);
}

TEST(WatcherEvents, FinishedSends) {
  testing::Pages p;
  p.run("INSERT INTO submission(id,a,state,due,mid,draft,raw,envelope,sender,name,reply,local_entry,remote_entry,"
        "thread) VALUES(5,'acct','queued',1,'<a@x>','d1',x'00','{}','me@example.com','Me',0,'local-a','remote-a',"
        "'t1'),(6,'acct','queued',1,'<b@x>','d2',x'00','{}','me@example.com','Me',0,'local-b',NULL,'t2');"
        "UPDATE submission SET state='sending' WHERE id=5;"
        "UPDATE submission SET state='accepted' WHERE id=5;"
        "UPDATE submission SET state='accepted' WHERE id=5;"
        "UPDATE submission SET state='rejected',failure='mailbox full' WHERE id=6;");
  EXPECT_EQ(events(p), (std::vector<Event>{{"message.sent", "remote-a", 5, std::nullopt},
                                           {"send.failed", "local-b", 6, "mailbox full"}}));
  EXPECT_EQ(p.text("SELECT conversation FROM watcher_event WHERE operation=6"), "t2");
}

TEST(WatcherEvents, SyncTroubleIsRecordedWhenItChanges) {
  testing::Pages p;
  const std::vector<std::optional<std::string_view>> outcomes = {std::nullopt, "A", "A", std::nullopt,
                                                                  std::nullopt, "B"};
  for (const auto& o : outcomes) ASSERT_TRUE(p.s.owner_upkeep().note_sync_outcome("acct", o));
  EXPECT_EQ(events(p), (std::vector<Event>{{"account.trouble", std::nullopt, std::nullopt, "A"},
                                           {"account.trouble", std::nullopt, std::nullopt, "recovered"},
                                           {"account.trouble", std::nullopt, std::nullopt, "B"}}));
  auto page = p.s.queries().watch_events(0, 10, std::string_view("acct"), {"account.trouble"});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->events.size(), 3u);
}

TEST(WatcherEvents, ANewEventTableIsFilledOnce) {
  testing::Pages p;
  p.conversation("c", kNow);
  arrives(p, "early", "ann@example.com", {"acct:inbox"});
  arrives(p, "own", "me@example.com", {"acct:inbox"});
  p.run("INSERT INTO submission(id,a,state,due,mid,draft,raw,envelope,sender,name,reply,local_entry,thread) "
        "VALUES(3,'acct','accepted',42,'<a@x>','d1',x'00','{}','me@example.com','Me',0,'local-a','t1'),"
        "(4,'acct','queued',43,'<b@x>','d2',x'00','{}','me@example.com','Me',0,'local-b','t2');"
        "DROP TRIGGER watcher_incoming; DROP TRIGGER watcher_send; DROP TABLE watcher_event;");
  auto filled = p.s.schema_steps().init_submissions();
  ASSERT_TRUE(filled) << filled.error().message();
  EXPECT_EQ(events(p), (std::vector<Event>{{"message.new", "early", std::nullopt, std::nullopt},
                                           {"message.sent", "local-a", 3, std::nullopt}}));
  EXPECT_EQ(p.count("SELECT at_ms FROM watcher_event WHERE operation=3"), 42);
  // A second start fills nothing more.
  auto again = p.s.schema_steps().init_submissions();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(events(p).size(), 2u);
}

}  // namespace
}  // namespace watcher_events_test
}  // namespace orvel_store
