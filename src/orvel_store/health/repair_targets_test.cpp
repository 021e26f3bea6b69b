// The message repair's targets and marks on a real profile: newest first,
// drafts without their Bcc, sent records left out, a mark that sticks.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "orvel_source/changes.hpp"
#include "orvel_store/health/checkup.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/pages_testing.hpp"

namespace orvel_store {
namespace repair_targets_test {

using testing::kNow;
using testing::Pages;

using Ids = std::vector<std::string>;

struct Repair : Pages {
  Repair() {
    thread("old", kNow - 30);
    thread("mid", kNow - 20);
    thread("tie", kNow - 10);
    mail({.id = "tie.0", .conversation = "tie", .date = kNow - 10});
    thread("new", kNow);
  }
  Ids targets(std::uint64_t limit) {
    auto got = s.checkup().repair_targets("acct", limit);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : Ids{};
  }
};

TEST(RepairTargets, NewestFirstThenByIdWithinTheLimit) {
  Repair p;
  EXPECT_EQ(p.targets(10), (Ids{"new.1", "tie.0", "tie.1", "mid.1", "old.1"}));
  EXPECT_EQ(p.targets(2), (Ids{"new.1", "tie.0"}));
  EXPECT_TRUE(p.targets(0).empty());
  auto other = p.s.checkup().repair_targets("nobody", 10);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

TEST(RepairTargets, SignalsDraftsWithoutBccAndSentRecords) {
  Repair p;
  p.run("INSERT INTO mail_signals VALUES('acct','new.1',0),('acct','tie.0',0),('acct','tie.1',0),"
        "('acct','mid.1',0);");
  EXPECT_EQ(p.targets(10), (Ids{"old.1"}));
  // A draft whose compose headers lack the Bcc is read again though it has
  // signals; outside the drafts folder it is not.
  p.mail({.id = "draft", .conversation = "mid", .date = kNow - 5, .boxes = {"acct:drafts"}});
  p.mail({.id = "kept", .conversation = "mid", .date = kNow - 6});
  p.run("INSERT INTO mail_signals VALUES('acct','draft',0),('acct','kept',0);"
        "INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject) VALUES"
        "('acct','draft','<d@x>','[]','[]','s'),('acct','kept','<k@x>','[]','[]','s')");
  EXPECT_EQ(p.targets(10), (Ids{"draft", "old.1"}));
  p.run("UPDATE compose_headers SET bcc='[]' WHERE entry='draft'");
  EXPECT_EQ(p.targets(10), (Ids{"old.1"}));
  // The local record of a sent message is never read again.
  p.run("INSERT INTO submission(a,state,due,mid,draft,raw,envelope,sender,name,reply,local_entry) "
        "VALUES('acct','sent',0,'m1','{}',x'','{}','me','Me',0,'old.1')");
  EXPECT_TRUE(p.targets(10).empty());
}

TEST(RepairTargets, AMessageMarkedUnavailableIsNoLongerATarget) {
  Repair p;
  p.run("INSERT INTO mail_signals VALUES('acct','mid.1',7)");
  for (const char* id : {"new.1", "new.1", "mid.1", "unknown"}) {
    SCOPED_TRACE(id);
    auto r = p.s.checkup().signals_unavailable("acct", id);
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(p.targets(10), (Ids{"tie.0", "tie.1", "old.1"}));
  EXPECT_EQ(p.count("SELECT bits FROM mail_signals WHERE entry='new.1'"), 1);
  EXPECT_EQ(p.count("SELECT bits FROM mail_signals WHERE entry='mid.1'"), 7) << "an existing row stays";
  EXPECT_EQ(p.count("SELECT count(*) FROM mail_signals WHERE entry='unknown'"), 0);
  // The tally counts the new row.
  EXPECT_EQ(p.count("SELECT signals FROM entry_tally WHERE a='acct'"), 2);
}

// Kills the process at its first write to the `table` the hook is given.
void die_at_write(void* table, int, const char*, const char* name, sqlite3_int64) {
  if (std::strcmp(name, static_cast<const char*>(table)) == 0) ::raise(SIGKILL);
}

TEST(RepairTargets, AProcessKilledWhileStoringABatchLeavesAnIntactProfile) {
  Repair p;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // What a batch stores: a gone message marked, then the headers read.
    if (!p.s.checkup().signals_unavailable("acct", "old.1")) ::_exit(1);
    static char table[] = "compose_headers";
    sqlite3_update_hook(p.c.get(), die_at_write, table);
    orvel_source::MailHeaders h;
    h.subject = "read again";
    h.signals.known = true;
    (void)p.s.intake().ingest_target("acct", {orvel_source::Change::Headers{"new.1", h}});
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  EXPECT_EQ(p.text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(p.count("SELECT count(*) FROM compose_headers"), 0);
  EXPECT_EQ(p.count("SELECT count(*) FROM mail_signals WHERE entry='new.1'"), 0);
  EXPECT_EQ(p.count("SELECT bits FROM mail_signals WHERE entry='old.1'"), 1) << "stored before the kill";
  // The message whose headers were lost is asked for again.
  EXPECT_EQ(p.targets(10), (Ids{"new.1", "tie.0", "tie.1", "mid.1"}));
}

}  // namespace repair_targets_test
}  // namespace orvel_store
