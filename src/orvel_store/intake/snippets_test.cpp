// Previews kept for IMAP messages on a real profile: which message and part
// each conversation needs, what is kept, and the cap per account.

#include "orvel_store/intake/snippets.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "orvel_store/intake/intake.hpp"
#include "orvel_store/pages_testing.hpp"

namespace orvel_store {
namespace snippets_test {

using testing::kNow;
using testing::Pages;

TEST(Snippets, TargetsAreTheNewestMessageOfTheNewestConversations) {
  Pages p;
  for (int i = 0; i < 25; ++i) p.thread("c" + std::to_string(10 + i), kNow - 1000 + i);
  // c34 is the newest; its newest message has a plain and an HTML part.
  p.mail({.id = "c34.2", .conversation = "c34", .date = kNow - 900});
  p.run("INSERT INTO parts VALUES"
        "('acct','c34.2','1','text/html',NULL,10,1,NULL,NULL),"
        "('acct','c34.2','2','text/plain',NULL,10,1,NULL,NULL),"
        "('acct','c34.2','3','text/plain','a.txt',10,1,NULL,NULL),"
        "('acct','c33.1','1','text/plain',NULL,10,1,x'00',NULL),"
        "('acct','c32.1','1','text/html',NULL,10,1,NULL,NULL);"
        "UPDATE entries SET preview='from sync' WHERE id='c32.1'");
  p.publish();
  auto got = p.s.intake().snippet_targets("acct", "@inboxes");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 20u);
  EXPECT_EQ(got->front(), (SnippetTarget{"c34", "c34.2", "2", false}));
  EXPECT_EQ((*got)[1], (SnippetTarget{"c33", "c33.1", std::nullopt, false})) << "its text is stored";
  EXPECT_EQ((*got)[2], (SnippetTarget{"c32", "c32.1", "1", true}));
  EXPECT_EQ(got->back().conversation, "c15");

  std::vector<std::string> listed = {"c11", "none", "c34"};
  for (int i = 0; i < 250; ++i) listed.push_back("c20");
  auto in = p.s.intake().snippet_targets_in("acct", listed);
  ASSERT_TRUE(in) << in.error().message();
  ASSERT_EQ(in->size(), 199u) << "the first 200 ids, one without messages";
  EXPECT_EQ((*in)[0], (SnippetTarget{"c11", "c11.1", std::nullopt, false}));
  EXPECT_EQ((*in)[1], (SnippetTarget{"c34", "c34.2", "2", false}));
}

TEST(Snippets, APreviewIsKeptOnlyWhereSyncGaveNoneAndTheNewest1000Stay) {
  Pages p;
  p.thread("a", kNow);
  p.thread("b", kNow - 1);
  p.run("UPDATE entries SET preview='from sync' WHERE id='b.1'");
  struct Case {
    const char* name;
    const char* entry;
    std::int64_t kept;
  };
  for (const Case& c : {Case{"no preview yet", "a.1", 1}, Case{"a preview from sync", "b.1", 0},
                        Case{"no such message", "z.1", 0}}) {
    SCOPED_TRACE(c.name);
    auto r = p.s.intake().save_snippet("acct", c.entry, "the text");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(p.count(std::string("SELECT count(*) FROM imap_snippet WHERE entry='") + c.entry + "'"), c.kept);
  }
  auto usage = p.s.intake().snippet_usage("acct");
  ASSERT_TRUE(usage);
  EXPECT_EQ(*usage, (std::pair<std::uint64_t, std::uint64_t>{1, 8}));
  auto targets = p.s.intake().snippet_targets_in("acct", {"a"});
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->size(), 1u);
  EXPECT_TRUE(targets->front().has_preview);

  p.run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1000) "
        "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
        "SELECT 'acct','m'||i,'a','Ann','ann@example.com',0,'',0,0 FROM n");
  for (int i = 1; i <= 1000; ++i) {
    auto r = p.s.intake().save_snippet("acct", "m" + std::to_string(i), "é");
    ASSERT_TRUE(r);
  }
  EXPECT_EQ(p.count("SELECT count(*) FROM imap_snippet WHERE a='acct'"), 1000);
  EXPECT_EQ(p.count("SELECT count(*) FROM imap_snippet WHERE entry='a.1'"), 0) << "the oldest went";
  usage = p.s.intake().snippet_usage("acct");
  ASSERT_TRUE(usage);
  EXPECT_EQ(*usage, (std::pair<std::uint64_t, std::uint64_t>{1000, 2000}));
}

void die_at_snippet(void*, int, const char*, const char* table, sqlite3_int64) {
  if (std::strcmp(table, "imap_snippet") == 0) ::raise(SIGKILL);
}

TEST(Snippets, AProcessKilledWhileStoringAPreviewLeavesAnIntactProfile) {
  Pages p;
  p.thread("a", kNow);
  p.publish();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    sqlite3_update_hook(p.c.get(), die_at_snippet, nullptr);
    (void)p.s.intake().save_snippet("acct", "a.1", "the text");
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(p.text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(p.count("SELECT count(*) FROM imap_snippet"), 0);
  // The preview is still wanted, and can be kept.
  auto targets = p.s.intake().snippet_targets_in("acct", {"a"});
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->size(), 1u);
  EXPECT_FALSE(targets->front().has_preview);
  ASSERT_TRUE(p.s.intake().save_snippet("acct", "a.1", "the text"));
  EXPECT_EQ(p.count("SELECT count(*) FROM imap_snippet"), 1);
}

}  // namespace snippets_test
}  // namespace orvel_store
