// A writer killed in the middle of a stream of pages loses nothing that
// committed and keeps nothing that did not: the test binary runs itself again
// as the writer, which reports each page on a pipe once its commit returned.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/intake/intake.hpp"

namespace orvel_store {
namespace ingest_kill_test {

using namespace orvel_store::testing;

constexpr const char* kKillDir = "ORVEL_STORE_TEST_KILL_DIR";
constexpr const char* kKillFd = "ORVEL_STORE_TEST_KILL_FD";
constexpr int kPerPage = 20;
constexpr int kReportsBeforeKill = 25;

std::string entry_id(int page, int i) {
  return "acct:p" + std::to_string(page) + ":" + std::to_string(i);
}

// Page n: one conversation with kPerPage new messages; its checkpoint is n.
ChangePage numbered_page(int n) {
  ChangePage p;
  const std::string conv = "acct:c" + std::to_string(n);
  p.changes.push_back(conversation(conv, "Page " + std::to_string(n), n));
  for (int i = 0; i < kPerPage; ++i) {
    auto e = entry(entry_id(n, i), conv, n, {"acct:inbox"});
    e.to = {{"Bo", std::string("bo@example.com")}, {"Cy", std::string("cy@example.com")}};
    p.changes.push_back(Change::Entry{std::move(e)});
  }
  p.end = PageEnd::Done{std::to_string(n)};
  return p;
}

// The writer; does nothing in a normal run. Takes in pages until killed.
TEST(IngestKillChild, TakeInPages) {
  const char* dir = std::getenv(kKillDir);
  if (!dir) GTEST_SKIP() << "only run as a child";
  const int fd = std::atoi(std::getenv(kKillFd));
  auto s = Store::open(dir, true);
  ASSERT_TRUE(s) << s.error().message();
  for (int n = 1; n < 1000000; ++n) {
    auto r = s->intake().ingest("acct", "main", numbered_page(n));
    ASSERT_TRUE(r) << r.error().message();
    const std::string line = std::to_string(n) + "\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
}

TEST(IngestKill, NothingCommittedIsLostNothingElseIsKept) {
  TempDir tmp;
  { Store s = profile_with_account(tmp.path()); }

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    ::setenv(kKillDir, tmp.path().c_str(), 1);
    ::setenv(kKillFd, std::to_string(out[1]).c_str(), 1);
    ::execl("/proc/self/exe", "child", "--gtest_filter=IngestKillChild.TakeInPages", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);

  // Reports are whole lines of page numbers, in order.
  std::string text;
  auto reported = [&] {
    int lines = 0;
    int last = 0;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      last = std::stoi(text.substr(at, nl - at));
      EXPECT_EQ(last, ++lines);
    }
    return last;
  };
  char buf[256];
  ssize_t n = 0;
  while (reported() < kReportsBeforeKill && (n = ::read(out[0], buf, sizeof buf)) > 0)
    text.append(buf, static_cast<std::size_t>(n));
  ASSERT_GE(reported(), kReportsBeforeKill) << "the writer stopped early";
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Whatever the writer reported before it died is still in the pipe.
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  const int last = reported();

  auto s = Store::open(tmp.path(), true);
  ASSERT_TRUE(s) << s.error().message();
  auto& c = s->connection();
  auto check = c.query_one<std::string>("PRAGMA integrity_check");
  ASSERT_TRUE(check);
  EXPECT_EQ(*check, "ok");

  // The checkpoint names the last page that committed: every reported page,
  // and at most the one whose commit finished just before the kill.
  auto p = s->intake().progress("acct", "main");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->checkpoint);
  const int committed = std::stoi(*p->checkpoint);
  EXPECT_TRUE(committed == last || committed == last + 1) << committed << " after " << last;
  EXPECT_EQ(p->continuation, std::nullopt);

  // Exactly the pages up to the checkpoint are stored, each one whole.
  EXPECT_EQ(count(c, "SELECT count(*) FROM entries"), committed * kPerPage);
  EXPECT_EQ(count(c, "SELECT count(*) FROM conversations"), committed);
  EXPECT_EQ(count(c, "SELECT count(*) FROM recipients"), committed * kPerPage * 2);
  EXPECT_EQ(count(c, "SELECT count(*) FROM memberships"), committed * kPerPage);
  EXPECT_EQ(count(c, "SELECT max(date_ms) FROM entries"), committed);
  auto per_page = c.query_one<std::int64_t>(
      "SELECT count(*) FROM (SELECT conversation FROM entries GROUP BY conversation HAVING "
      "count(*)!=" + std::to_string(kPerPage) + ")");
  ASSERT_TRUE(per_page);
  EXPECT_EQ(*per_page, 0);

  // The next pull goes on from there.
  auto next = s->intake().ingest("acct", "main", numbered_page(committed + 1));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(count(c, "SELECT count(*) FROM entries"), (committed + 1) * kPerPage);
}

}  // namespace ingest_kill_test
}  // namespace orvel_store
