#include <gtest/gtest.h>

#include <algorithm>

#include "orvel_store/outbox.hpp"
#include "orvel_store/pages_testing.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store::rebind_test {
namespace {

// Accounts "i" and "j" with a conversation each; the read model on, so that
// every table a message is named in exists.
struct Profile : testing::StartedProfile {
  Profile()
      : StartedProfile(
            "INSERT INTO accounts VALUES('i','I','imap','Me',NULL,0,'folders',1),"
            "('j','J','imap','Me',NULL,0,'folders',1);"
            "INSERT INTO collections VALUES('i','i:INBOX','Inbox','inbox'),('j','j:INBOX','Inbox','inbox');"
            "INSERT INTO conversations VALUES('i','t','T',1,'People',0),('j','t','T',1,'People',0);") {
    auto mesh = s.schema_steps().init_mesh_store();
    EXPECT_TRUE(mesh) << mesh.error().message();
    auto projection = s.enable_projection(0);
    EXPECT_TRUE(projection) << projection.error().message();
  }

  // outbox::rebind in a transaction of its own, committed.
  Result<void> rebind(std::string_view account, std::string_view from, std::string_view to) {
    ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(c));
    ORVEL_TRY(outbox::rebind(c, account, from, to));
    return tx.commit();
  }

  void message(std::string_view account, std::string_view id) {
    ASSERT_TRUE(c.execute(
        "INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) "
        "VALUES(?1,?2,'t','Ann',1,'',1,0)",
        account, id));
    ASSERT_TRUE(c.execute("INSERT INTO memberships VALUES(?1,?2,?1||':INBOX')", account, id));
  }
};

TEST(Rebind, TheMessageAndEverythingNamingItTakeTheNewId) {
  Profile p;
  p.message("i", "i:INBOX:1:5");
  p.message("j", "i:INBOX:1:5");  // the same id in another account
  p.run(
      "INSERT INTO parts(a,entry,id,mime,size,downloadable) VALUES('i','i:INBOX:1:5','1','text/plain',1,1);"
      "INSERT INTO recipients VALUES('i','i:INBOX:1:5','to',0,'Bo','bo@x');"
      "INSERT INTO arrival(a,entry,conversation,at_ms) VALUES('i','i:INBOX:1:5','t',1);"
      "INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject) VALUES('i','i:INBOX:1:5','<m@x>','','','S');"
      "INSERT INTO mail_verdict VALUES('i','i:INBOX:1:5',1,'k',1,'m',1);"
      "INSERT INTO label_due VALUES('i','i:INBOX:1:5','x',1,1,1,NULL);"
      "INSERT INTO peer_label_due VALUES('i','i:INBOX:1:5','x',1,1,1,NULL);"
      "INSERT INTO write_group VALUES(1,'i',0,0),(2,'j',0,0);"
      "INSERT INTO write_job(j,op,entry,thread,verb,dest,state) VALUES(1,1,'i:INBOX:1:5','t','move','','applied'),"
      "(2,2,'i:INBOX:1:5','t','flag','','queued');");
  ASSERT_TRUE(p.rebind("i", "i:INBOX:1:5", "i:Archive:1:9"));
  const std::string moved = "i:Archive:1:9";
  for (std::string_view table : {"entries", "memberships", "parts", "recipients", "arrival",
                                 "compose_headers", "mail_verdict", "label_due", "peer_label_due"}) {
    SCOPED_TRACE(table);
    const std::string column = table == "entries" ? "id" : "entry";
    EXPECT_EQ(p.text("SELECT group_concat(" + column + ") FROM " + std::string(table) + " WHERE a='i'"), moved);
  }
  // The other account's message and job keep their id.
  EXPECT_EQ(p.text("SELECT group_concat(id) FROM entries WHERE a='j'"), "i:INBOX:1:5");
  EXPECT_EQ(p.text("SELECT group_concat(entry) FROM memberships WHERE a='j'"), "i:INBOX:1:5");
  EXPECT_EQ(p.text("SELECT group_concat(entry,' ') FROM (SELECT entry FROM write_job ORDER BY j)"),
            moved + " i:INBOX:1:5");
}

TEST(Rebind, AnIdWithoutAMessageStillMovesItsReferences) {
  Profile p;
  p.run(
      "INSERT INTO label_due VALUES('i','gone','x',1,1,1,NULL);"
      "INSERT INTO server_attachment VALUES('i','gone');"
      "INSERT INTO write_group VALUES(1,'i',0,0);"
      "INSERT INTO write_job(j,op,entry,thread,verb,dest,state) VALUES(1,1,'gone','t','flag','','queued');");
  ASSERT_TRUE(p.rebind("i", "gone", "new"));
  EXPECT_EQ(p.count("SELECT count(*) FROM entries"), 0);
  EXPECT_EQ(p.text("SELECT entry FROM label_due"), "new");
  EXPECT_EQ(p.text("SELECT entry FROM server_attachment"), "new");
  EXPECT_EQ(p.text("SELECT entry FROM write_job"), "new");
}

TEST(Rebind, EachTableIsRewrittenOnceUnlessListedTwice) {
  Profile p;
  // A fixed-list table that also has a foreign key to the message.
  p.run(
      "DROP TABLE server_attachment;"
      "CREATE TABLE server_attachment(a TEXT,entry TEXT,PRIMARY KEY(a,entry),FOREIGN KEY(a,entry) "
      "REFERENCES entries(a,id)) WITHOUT ROWID;");
  p.message("i", "i:INBOX:1:5");
  p.run("INSERT INTO server_attachment VALUES('i','i:INBOX:1:5');");
  auto tx = Transaction::begin(p.c);
  ASSERT_TRUE(tx);
  const auto seen = testing::statements_of(p.s, [&] {
    auto r = outbox::rebind(p.c, "i", "i:INBOX:1:5", "i:INBOX:1:6");
    ASSERT_TRUE(r) << r.error().message();
  });
  ASSERT_TRUE(tx->commit());
  auto times = [&](std::string_view table) {
    const std::string prefix = "UPDATE \"" + std::string(table) + "\" SET entry";
    return std::ranges::count_if(seen, [&](const std::string& sql) { return sql.starts_with(prefix); });
  };
  EXPECT_EQ(times("memberships"), 1);
  EXPECT_EQ(times("parts"), 1);
  EXPECT_EQ(times("arrival"), 1);
  EXPECT_EQ(times("server_attachment"), 2);
  // Keys that cascade on update are left to the database.
  EXPECT_EQ(times("compose_headers"), 0);
  EXPECT_EQ(p.text("SELECT entry FROM server_attachment"), "i:INBOX:1:6");
}

TEST(Rebind, AMissingListedTableIsAnError) {
  Profile p;
  p.message("i", "i:INBOX:1:5");
  p.run("DROP TABLE mail_verdict;");
  auto r = p.rebind("i", "i:INBOX:1:5", "i:INBOX:1:6");
  ASSERT_FALSE(r);
  EXPECT_EQ(p.text("SELECT id FROM entries"), "i:INBOX:1:5");
}

}  // namespace
}  // namespace orvel_store::rebind_test
