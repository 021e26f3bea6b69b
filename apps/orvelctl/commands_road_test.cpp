// The view, reader and action commands end to end on a synced demonstration
// profile, through the command line as a person types it, answered by the
// engine's query threads and owner.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "orvel_api/fault.hpp"
#include "orvel_store/sql.hpp"
#include "orvel_store/store.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "orvelctl/command_link_testing.hpp"

namespace {

namespace fs = std::filesystem;
using orvel_api::fault::Fault;
using orvelctl::engine::testing::main_with;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool starts(const std::string& s, std::string_view prefix) {
  return s.rfind(prefix, 0) == 0;
}

class Road : public orvelctl::engine::testing::SyncedDemo {
 protected:
  void SetUp() override {
    SyncedDemo::SetUp();
    if (HasFatalFailure()) return;
    auto c = orvel_store::open_quiet(dir() / "orvel.sqlite");
    ASSERT_TRUE(c);
    // An unread conversation of an inbox.
    auto rows = c->query_rows<std::string, std::string>(
        "SELECT e.a, e.conversation FROM entries e JOIN memberships m ON (m.a,m.entry)=(e.a,e.id) "
        "JOIN collections b ON (b.a,b.id)=(m.a,m.box) WHERE b.role='inbox' AND e.unread "
        "ORDER BY e.a, e.conversation LIMIT 1");
    ASSERT_TRUE(rows && !rows->empty());
    std::tie(account, conversation) = rows->front();
  }
  std::string account, conversation;
};

TEST_F(Road, ViewShowsTheColumnPageAndChecksItsPages) {
  auto r = main_with(dir(), {"view", "--rows"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto got = lines(r.out);
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(starts(got[0], "preset=Column title=")) << got[0];
  EXPECT_NE(r.out.find("\nrow=thread:"), std::string::npos) << r.out;

  auto check = main_with(dir(), {"view", "--check", "--page-size", "5"});
  ASSERT_EQ(check.code, 0) << check.err;
  const auto last = lines(check.out).back();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      last, m,
      std::regex("check pages=(\\d+) threads=(\\d+) unique=(\\d+) expected=(\\d+) "
                 "newest_first=(true|false) first_page_ms=\\d+\\.\\d "
                 "slowest_later_page_ms=\\d+\\.\\d last_page_ms=\\d+\\.\\d")))
      << last;
  EXPECT_GT(std::stoull(m[2]), 0u);
  EXPECT_EQ(m[2], m[3]);

  auto editorial = main_with(dir(), {"view", "--preset", "editorial"});
  ASSERT_EQ(editorial.code, 0) << editorial.err;
  EXPECT_NE(editorial.out.find("\nsection=new "), std::string::npos) << editorial.out;

}

TEST_F(Road, ReaderAndOpen) {
  auto r = main_with(dir(), {"reader", account, conversation});
  ASSERT_EQ(r.code, 0) << r.err;
  auto got = lines(r.out);
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(starts(got[0], "message=")) << got[0];
  EXPECT_NE(r.out.find(" attachments="), std::string::npos) << r.out;

  auto preview = main_with(dir(), {"reader", account, conversation, "--preview"});
  ASSERT_EQ(preview.code, 0) << preview.err;
  for (const auto& l : lines(preview.out)) EXPECT_TRUE(starts(l, "preview=\"")) << l;

  auto opened = main_with(dir(), {"open", account, conversation});
  ASSERT_EQ(opened.code, 0) << opened.err;
  EXPECT_TRUE(std::regex_match(opened.out, std::regex("opened=" + conversation +
                                                      " members=[1-9]\\d* local_mark_read=true\n")))
      << opened.out;

  auto unknown = main_with(dir(), {"open", account, "no-such-conversation"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "orvelctl: " + Fault(Fault::Invalid{}).message() + "\n");
}

TEST_F(Road, ActionThenUndoLocal) {
  auto acted = main_with(dir(), {"action", account, conversation, "archive"});
  ASSERT_EQ(acted.code, 0) << acted.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(acted.out, m, std::regex("local_action=(\\d+)\n"))) << acted.out;
  auto undone = main_with(dir(), {"undo-local", m[1]});
  ASSERT_EQ(undone.code, 0) << undone.err;
  EXPECT_EQ(undone.out, "undone=" + m[1].str() + "\n");

  const std::vector<orvelctl::engine::testing::Refused> cases = {
      {{"action", account, conversation, "remove"}, "orvelctl: invalid action\n"},
      {{"action", "--stack", "news", "archive"}, "orvelctl: unknown stack\n"},
      {{"action", account, "no-such-conversation", "read"},
       "orvelctl: " + Fault(Fault::Invalid{}).message() + "\n"},
  };
  orvelctl::engine::testing::expect_refused(dir(), cases);
}

}  // namespace
