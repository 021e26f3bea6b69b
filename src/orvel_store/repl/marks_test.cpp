#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_store/repl/replication.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store::repl {
namespace marks_test {
namespace {

// Two accounts, "i" (an IMAP sign-in) and "g", with conversations, messages
// and a stored body; every table the engine's start makes.
constexpr std::string_view kRows =
    "INSERT INTO accounts VALUES('i','I','imap','Me',NULL,0,'folders',1),('g','G','gmail','Me',NULL,0,'labels',1);"
    "INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps) "
    "VALUES('i','h',993,'implicit','u','c',0,'');"
    "INSERT INTO collections VALUES('i','i:INBOX','Inbox','inbox');"
    "INSERT INTO conversations VALUES('i','old','T',10,'People',0),('i','new','T',30,'People',0),"
    "('g','mid-b','T',20,'People',0),('g','mid-a','T',20,'People',0);"
    "INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) VALUES"
    "('i','m1','old','Ann',10,'',1,0),('i','m2','new','Ann',30,'',1,0),('g','m3','mid-a','Ann',20,'',1,0);"
    "INSERT INTO parts(a,entry,id,mime,size,downloadable,original) VALUES"
    "('i','m1','1','text/plain',2,1,x'6869'),('i','m1','2','text/plain',2,1,NULL);";

struct Profile : testing::StartedProfile {
  explicit Profile(std::string_view rows = kRows) : StartedProfile(rows) {}

  std::uint64_t enable() {
    auto end = s.repl().enable();
    EXPECT_TRUE(end) << end.error().message();
    return end ? *end : 0;
  }
  // The log as "a kind id" lines in log order.
  std::vector<std::string> log() {
    auto rows = c.query_rows<std::string>("SELECT a||' '||kind||' '||id FROM repl_mark ORDER BY seq");
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    if (rows) {
      for (auto& [line] : *rows) out.push_back(line);
    }
    return out;
  }
  // The position of one mark; -1 when it is not there.
  std::int64_t seq(std::string_view a, std::string_view kind, std::string_view id) {
    auto v = c.query_optional<std::int64_t>("SELECT seq FROM repl_mark WHERE a=?1 AND kind=?2 AND id=?3", a, kind, id);
    EXPECT_TRUE(v) << v.error().message();
    return v && *v ? **v : -1;
  }
  std::int64_t end() { return count("SELECT coalesce(max(seq),0) FROM repl_mark"); }
  std::int64_t triggers(std::string_view like) {
    auto v = c.query_one<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE type='trigger' AND name LIKE ?1",
                                       like);
    EXPECT_TRUE(v) << v.error().message();
    return v ? *v : -1;
  }
};

TEST(ChangeMarks, NothingIsMarkedUntilMarkingIsSwitchedOn) {
  Profile p;
  p.run(
      "UPDATE conversations SET title='U';"
      "INSERT INTO label_color VALUES('i','x','#000','#fff');"
      "UPDATE parts SET original=x'00' WHERE id='2';"
      "UPDATE entries SET id='m9' WHERE id='m2';"
      "DELETE FROM entries WHERE id='m3';");
  EXPECT_EQ(p.count("SELECT count(*) FROM repl_mark"), 0);
  EXPECT_EQ(p.triggers("mesh_%"), 0);
}

// One row per class of marked table: each event leaves the thing's mark at a
// newer position than anything before it.
TEST(ChangeMarks, EveryEventOfAMarkedTableMarksItsThing) {
  struct Case {
    const char* what;
    const char* insert;
    const char* update;
    const char* remove;
    const char* a;
    const char* kind;
    const char* id;
  };
  const Case cases[] = {
      {"a conversation by its own id", "INSERT INTO conversations VALUES('i','c9','T',5,'People',0)",
       "UPDATE conversations SET title='U' WHERE id='c9'", "DELETE FROM conversations WHERE id='c9'", "i", "c",
       "c9"},
      {"a conversation named by a row", "INSERT INTO thread_alias VALUES('i','al','old')",
       "UPDATE thread_alias SET alias='al2' WHERE alias='al'", "DELETE FROM thread_alias WHERE cid='old'", "i", "c",
       "old"},
      {"an account's catalog", "INSERT INTO label_color VALUES('g','Label_1','#000','#fff')",
       "UPDATE label_color SET bg='#111' WHERE a='g'", "DELETE FROM label_color WHERE a='g'", "g", "k", ""},
      {"the catalog of the account a row is", "INSERT INTO accounts VALUES('n','N','imap','Me',NULL,0,'folders',1)",
       "UPDATE accounts SET name='M' WHERE id='n'", "DELETE FROM accounts WHERE id='n'", "n", "k", ""},
      {"the conversation of a message", "INSERT INTO recipients VALUES('g','m3','to',0,'Bo','bo@x')",
       "UPDATE recipients SET name='Bob' WHERE a='g'", "DELETE FROM recipients WHERE a='g'", "g", "c", "mid-a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Profile p;
    p.enable();
    for (const char* sql : {c.insert, c.update, c.remove}) {
      SCOPED_TRACE(sql);
      const std::int64_t before = p.end();
      p.run(sql);
      EXPECT_GT(p.seq(c.a, c.kind, c.id), before);
      EXPECT_EQ(p.seq(c.a, c.kind, c.id), p.end());
    }
  }
}

// Every listed table has its three triggers; the read model's dirty list,
// only where it exists, an insert trigger alone.
TEST(ChangeMarks, EveryListedTableHasItsTriggers) {
  for (const bool read_model : {false, true}) {
    SCOPED_TRACE(read_model ? "read model on" : "read model off");
    Profile p;
    if (read_model) {
      auto on = p.s.enable_projection(0);
      ASSERT_TRUE(on) << on.error().message();
    }
    p.enable();
    const std::int64_t generated =
        p.count("SELECT count(*) FROM sqlite_master WHERE type='trigger' AND "
                "(name GLOB 'mesh_*_INSERT' OR name GLOB 'mesh_*_UPDATE' OR name GLOB 'mesh_*_DELETE')");
    EXPECT_EQ(generated, read_model ? 97 : 96);
    EXPECT_EQ(*p.c.has_object("mesh_projection_dirty_INSERT"), read_model);
    EXPECT_EQ(p.count("SELECT count(*) FROM sqlite_master WHERE name GLOB 'mesh_projection_dirty_*'"),
              read_model ? 1 : 0);
    for (const char* fixed : {"mesh_entry_removed", "mesh_body_i", "mesh_body_u", "mesh_rebind", "mesh_merge",
                              "mesh_job_finished", "mesh_outcome", "mesh_outcome_i", "mesh_body_resorted",
                              "mesh_relay_state", "mesh_relay_outcome"}) {
      SCOPED_TRACE(fixed);
      EXPECT_TRUE(*p.c.has_object(fixed));
    }
  }
}

TEST(ChangeMarks, MarkingAMarkedThingMovesItToTheEnd) {
  Profile p;
  p.enable();
  p.run("UPDATE conversations SET title='U' WHERE a='i' AND id='old'");
  const std::int64_t first = p.seq("i", "c", "old");
  p.run("UPDATE conversations SET title='V' WHERE a='g'");
  p.run("UPDATE conversations SET title='W' WHERE a='i' AND id='old'");
  EXPECT_GT(p.seq("i", "c", "old"), first);
  EXPECT_EQ(p.seq("i", "c", "old"), p.end());
  EXPECT_EQ(p.count("SELECT count(*) FROM repl_mark WHERE a='i' AND kind='c' AND id='old'"), 1);
}

// The first switch-on marks every account's catalog, then every
// conversation newest first (ties by id), then every stored body; the IMAP
// account's marker comes last.
TEST(ChangeMarks, TheFirstSwitchOnMarksWhatExists) {
  Profile p;
  const std::uint64_t end = p.enable();
  std::vector<std::string> got = p.log();
  ASSERT_EQ(got.size(), 8u);
  // The catalogs in any order.
  std::sort(got.begin(), got.begin() + 2);
  const std::vector<std::string> want = {"g k ",    "i k ",         "i c new",         "g c mid-a",
                                         "g c mid-b", "i c old", "i b [\"m1\",\"1\"]", "i k imap-mailbox-v1"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(end, want.size());
  EXPECT_TRUE(*p.c.has_object("mesh_rebind"));
  EXPECT_TRUE(*p.c.has_object("repl_seed_date"));
  EXPECT_TRUE(*p.c.has_object("repl_rebind_target"));
}

TEST(ChangeMarks, AnEmptyProfileEndsAtZero) {
  Profile p("");
  EXPECT_EQ(p.enable(), 0u);
  EXPECT_TRUE(p.log().empty());
}

// A later switch-on back-fills nothing again; it gives an IMAP account added
// since its one marker.
TEST(ChangeMarks, ALaterSwitchOnAddsOnlyWhatIsMissing) {
  Profile p;
  p.enable();
  p.run(
      "INSERT INTO accounts VALUES('j','J','imap','Me',NULL,0,'folders',1);"
      "INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps) "
      "VALUES('j','h',993,'implicit','u','d',0,'');");
  std::vector<std::string> want = p.log();
  const std::uint64_t end = p.enable();
  want.push_back("j k imap-mailbox-v1");
  EXPECT_EQ(p.log(), want);
  EXPECT_EQ(end, static_cast<std::uint64_t>(p.end()));
  EXPECT_EQ(p.enable(), end);
  EXPECT_EQ(p.log(), want);
}

// A profile switched on before the seeding index existed gets the body marks
// it lacks, and keeps the marks it has where they are.
TEST(ChangeMarks, AProfileSwitchedOnWithoutTheSeedingIndexGainsItsBodyMarks) {
  Profile p;
  p.enable();
  p.run(
      "DROP INDEX repl_seed_date;"
      "DELETE FROM repl_mark WHERE kind='b';"
      "INSERT INTO parts(a,entry,id,mime,size,downloadable,original) VALUES('g','m3','1','text/plain',1,1,x'00');");
  const std::int64_t kept = p.seq("g", "b", "[\"m3\",\"1\"]");
  ASSERT_GT(kept, 0);
  p.enable();
  EXPECT_EQ(p.seq("g", "b", "[\"m3\",\"1\"]"), kept);
  EXPECT_GT(p.seq("i", "b", "[\"m1\",\"1\"]"), kept);
  EXPECT_EQ(p.count("SELECT count(*) FROM repl_mark WHERE kind='b'"), 2);
  EXPECT_TRUE(*p.c.has_object("repl_seed_date"));
}

TEST(ChangeMarks, AFailedSwitchOnLeavesNothing) {
  Profile p;
  p.run("DROP TABLE write_folder");
  auto end = p.s.repl().enable();
  ASSERT_FALSE(end);
  EXPECT_TRUE(std::holds_alternative<Error::Sql>(end.error().v)) << end.error().message();
  EXPECT_TRUE(sqlite3_get_autocommit(p.c.get()));
  EXPECT_EQ(p.count("SELECT count(*) FROM repl_mark"), 0);
  EXPECT_EQ(p.triggers("mesh_%"), 0);
  EXPECT_FALSE(*p.c.has_object("repl_seed_date"));
}

// Deleting a message takes its verdict first, whose mark and the message's
// own land on one row at the end.
TEST(ChangeMarks, ADeletedMessageMarksItsConversationOnce) {
  Profile p;
  p.run("INSERT INTO mail_verdict VALUES('i','m2',1,'k',1,'m',1)");
  p.enable();
  p.run("UPDATE conversations SET title='U' WHERE a='g'");
  p.run("DELETE FROM entries WHERE a='i' AND id='m2'");
  EXPECT_EQ(p.count("SELECT count(*) FROM mail_verdict WHERE entry='m2'"), 0);
  EXPECT_EQ(p.count("SELECT count(*) FROM repl_mark WHERE a='i' AND kind='c' AND id='new'"), 1);
  EXPECT_EQ(p.seq("i", "c", "new"), p.end());
}

TEST(ChangeMarks, ARowOfAMessageThatIsGoneMarksNothing) {
  Profile p;
  p.run("INSERT INTO label_seen VALUES('i','gone',1,1)");
  p.enable();
  const std::vector<std::string> before = p.log();
  p.run("DELETE FROM label_seen WHERE entry='gone'");
  EXPECT_EQ(p.log(), before);
}

TEST(ChangeMarks, MessagesThatChangeTheirIdOrConversation) {
  Profile p;
  p.enable();
  const std::int64_t renamed = p.end();
  p.run("UPDATE entries SET id='m9' WHERE a='i' AND id='m2'");
  EXPECT_GT(p.seq("i", "r", "[\"m2\",\"m9\"]"), renamed);
  p.run("INSERT INTO conversations VALUES('i','other','T',5,'People',0)");
  const std::int64_t before = p.end();
  p.run("UPDATE entries SET conversation='other' WHERE a='i' AND id='m9'");
  for (auto [kind, id] : {std::pair<const char*, const char*>{"m", "[\"new\",\"other\"]"}, {"c", "new"},
                          {"c", "other"}}) {
    SCOPED_TRACE(id);
    EXPECT_GT(p.seq("i", kind, id), before);
  }
}

TEST(ChangeMarks, StoredBodiesAreMarked) {
  Profile p;
  p.enable();
  const std::string_view stored = "[\"m1\",\"1\"]";
  const std::int64_t first = p.end();
  p.run("UPDATE parts SET original=x'00' WHERE a='i' AND entry='m1' AND id='1'");
  EXPECT_GT(p.seq("i", "b", stored), first);
  // A part that stays without a body is no body mark.
  p.run("UPDATE parts SET readable='x' WHERE a='i' AND entry='m1' AND id='2'");
  EXPECT_EQ(p.seq("i", "b", "[\"m1\",\"2\"]"), -1);
  // A message whose date changes marks its stored bodies again.
  const std::int64_t before = p.end();
  p.run("UPDATE entries SET date_ms=11 WHERE a='i' AND id='m1'");
  EXPECT_GT(p.seq("i", "b", stored), before);
  EXPECT_EQ(p.seq("i", "b", "[\"m1\",\"2\"]"), -1);
}

TEST(ChangeMarks, AHandedJobRecordsItsFinalOutcomeOnce) {
  Profile p;
  p.run(
      "INSERT INTO write_group VALUES(1,'i',0,0);"
      "INSERT INTO write_job(j,op,entry,thread,verb,dest,state) VALUES(7,1,'m1','old','flag','','queued');"
      "INSERT INTO write_origin VALUES('i','server-2',3,4,7,1,NULL,NULL);");
  p.enable();
  const std::int64_t before = p.end();
  p.run("UPDATE write_job SET state='applied' WHERE j=7");
  EXPECT_EQ(p.text("SELECT state FROM write_origin"), "applied");
  const std::int64_t marked = p.seq("i", "j", "7");
  EXPECT_GT(marked, before);
  EXPECT_EQ(p.count("SELECT count(*) FROM repl_mark WHERE kind='j'"), 1);
  p.run("UPDATE write_job SET state='gone' WHERE j=7");
  EXPECT_EQ(p.text("SELECT state FROM write_origin"), "applied");
  EXPECT_EQ(p.seq("i", "j", "7"), marked);
  // An origin row that arrives with its outcome is marked at once.
  const std::int64_t later = p.end();
  p.run("INSERT INTO write_origin VALUES('i','server-2',4,4,8,1,'rejected',NULL)");
  EXPECT_GT(p.seq("i", "j", "8"), later);
}

TEST(ChangeMarks, ARelayedSendRecordsItsOutcomeUntilItIsFinal) {
  Profile p;
  p.run(
      "INSERT INTO submission(a,state,due,mid,draft,raw,envelope,sender,name,reply) "
      "VALUES('i','submitting',0,'<s@x>','{}',x'00','[\"ann@x.example\"]','me@x','Me',0);"
      "INSERT INTO relay_origin VALUES('<s@x>','i','server-2',NULL,NULL);");
  p.enable();
  const std::int64_t before = p.end();
  p.run("UPDATE submission SET state='unconfirmed' WHERE mid='<s@x>'");
  EXPECT_EQ(p.text("SELECT state FROM relay_origin"), "unconfirmed");
  const std::int64_t first = p.seq("i", "s", "<s@x>");
  EXPECT_GT(first, before);
  p.run("UPDATE submission SET state='accepted' WHERE mid='<s@x>'");
  EXPECT_EQ(p.text("SELECT state FROM relay_origin"), "accepted");
  EXPECT_GT(p.seq("i", "s", "<s@x>"), first);
  const std::int64_t second = p.seq("i", "s", "<s@x>");
  p.run("UPDATE submission SET state='rejected',failure='\"SignInNeeded\"' WHERE mid='<s@x>'");
  EXPECT_EQ(p.text("SELECT state FROM relay_origin"), "accepted");
  EXPECT_EQ(p.count("SELECT failure IS NULL FROM relay_origin"), 1);
  EXPECT_EQ(p.seq("i", "s", "<s@x>"), second);
}

}  // namespace
}  // namespace marks_test
}  // namespace orvel_store::repl
