#include <gtest/gtest.h>

#include "orvel_engine/worker/mail/mail_testing.hpp"

namespace orvel_engine::worker::messages_test {
namespace {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using testing::count;
using testing::fault_text;
using testing::ok_text;
using testing::run;
using testing::text;

class Messages : public testing::DemoMail {
 protected:
  // The entries of one of the account's inbox conversations, by id.
  std::vector<std::string> inbox_entries(const std::string& account) {
    const auto conversation = rig.unread_inbox(account);
    auto rows = worker().store.connection().query_rows<std::string>(
        "SELECT id FROM entries WHERE a=?1 AND conversation=?2 ORDER BY id", account, conversation);
    std::vector<std::string> out;
    if (rows)
      for (auto& [id] : *rows) out.push_back(id);
    return out;
  }
  std::int64_t groups() { return count(worker(), "SELECT count(*) FROM write_group"); }
};

TEST_F(Messages, TrashCountsQueuedEntriesAndAnnouncesOnlyWhenAny) {
  rig.make_writable(1);
  Worker& w = worker();
  const auto entries = inbox_entries(a);
  ASSERT_FALSE(entries.empty());
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::uint64_t counted;
    std::int64_t new_groups;
    bool announced;
  } cases[] = {
      {"no entries", {}, 0, 0, false},
      {"unknown entries", {"no-such-1", "no-such-2"}, 0, 0, false},
      {"inbox entries and an unknown one", {entries[0], "no-such-3"}, 1, 1, true},
      {"an entry already going to the trash", {entries[0]}, 1, 0, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)rig.changes();
    const auto before = groups();
    EXPECT_EQ(text(run(w, cmd::TrashMessages{a, c.entries})), ok_text(Answer::Count{c.counted}));
    EXPECT_EQ(groups() - before, c.new_groups);
    auto seen = rig.changes();
    EXPECT_EQ(!seen.empty(), c.announced);
    if (!seen.empty()) {
      EXPECT_TRUE(seen[0].directory && seen[0].list && seen[0].reader);
      EXPECT_EQ(std::vector<std::string>(seen[0].accounts.begin(), seen[0].accounts.end()),
                std::vector<std::string>{a});
    }
  }
  EXPECT_EQ(count(w, "SELECT count(*) FROM write_job WHERE verb='trash' AND entry='" + entries[0] + "'"), 1);
}

TEST_F(Messages, RefusalsChangeNothing) {
  Worker& w = worker();
  const auto entries = inbox_entries(b);
  ASSERT_FALSE(entries.empty());
  (void)rig.changes();
  struct Case {
    const char* name;
    cmd::Command command;
    std::string fault;
  } cases[] = {
      {"trash in an account that may not change mail", cmd::TrashMessages{b, entries},
       fault_text(Fault(Fault::ReadOnly{}))},
      {"trash nothing in such an account", cmd::TrashMessages{b, {}}, fault_text(Fault(Fault::ReadOnly{}))},
      {"trash in an unknown account", cmd::TrashMessages{"nobody", entries}, fault_text(Fault(Fault::Invalid{}))},
      {"look-up in an unknown account", cmd::LookUpMessages{"nobody", std::nullopt, {"m1"}},
       fault_text(Fault(Fault::Invalid{}))},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(run(w, std::move(c.command))), c.fault);
  }
  EXPECT_EQ(groups(), 0);
  EXPECT_TRUE(rig.changes().empty());
}

TEST_F(Messages, LookUpOutsideGmailIsRefused) {
  auto got = run(worker(), cmd::LookUpMessages{b, std::string("<x@example.com>"), {"m1"}});
  ASSERT_TRUE(got && !*got) << text(got);
  auto* provider = std::get_if<Fault::Provider>(&got->error().v);
  ASSERT_TRUE(provider) << text(got);
  EXPECT_EQ(std::string_view(provider->value.reason), "lookUpGmailOnly");
  EXPECT_EQ(provider->value.kind, orvel_source::FailureKind::InvalidRequest);
  EXPECT_EQ(std::string_view(provider->value.domain), "client");
  EXPECT_FALSE(provider->value.status);
  EXPECT_TRUE(rig.changes().empty());
}

}  // namespace
}  // namespace orvel_engine::worker::messages_test
