// The label commands against scripted answers, and `labels` on a synced
// demonstration profile.

#include "orvelctl/mail/label_commands.hpp"

#include <gtest/gtest.h>

#include "orvel_api/command/mail_actions.hpp"
#include "orvel_store/sql.hpp"
#include "orvel_store/store.hpp"
#include "orvelctl/command_link_testing.hpp"
#include "orvelctl/usage.hpp"

namespace orvelctl::engine {
namespace label_commands_test {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::fault::Fault;
using testing::FakeLink;
using testing::main_with;
using testing::words_of;

const std::string kUsageText(kUsage);

std::string outcome(const Outcome& o) {
  return o ? std::string() : o.error();
}

TEST(LabelCommand, CopiesTheWordsAndPrintsTheAnswer) {
  struct Case {
    std::vector<std::string> words;
    std::optional<cmd::Command> sent;  // none: fails before anything is sent
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {words_of({"label", "create", "A", "Work"}), cmd::CreateLabel{"A", "Work"}, ""},
      {words_of({"label", "rename", "A", "L", "Home"}), cmd::RenameLabel{"A", "L", "Home"}, ""},
      {words_of({"label", "delete", "A", "L"}), cmd::DeleteLabel{"A", "L"}, ""},
      {words_of({"label", "impact", "A", "L"}), cmd::LabelImpact{"A", "L"}, ""},
      {words_of({"label", "undo", "-12"}), cmd::UndoLabel{-12}, ""},
      {words_of({"label", "undo", "x"}), std::nullopt, "invalid digit found in string"},
      {words_of({"label", "rename", "A", "L"}), std::nullopt, kUsageText},
      {words_of({"label", "create", "A"}), std::nullopt, kUsageText},
      {words_of({"label", "create", "A", "B", "C"}), std::nullopt, kUsageText},
      {words_of({"label", "undo"}), std::nullopt, kUsageText},
      {words_of({"label", "copy", "A", "L"}), std::nullopt, kUsageText},
      {words_of({"label"}), std::nullopt, kUsageText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    FakeLink link;
    // A refusal that comes as an answer is printed; the command succeeds.
    link.answers.push_back(Answer(Answer::Count{4}));
    EXPECT_EQ(outcome(label(link, c.words)), c.outcome);
    ASSERT_EQ(link.asked.size(), c.sent ? 1u : 0u);
    if (!c.sent) continue;
    EXPECT_EQ(link.asked[0], *c.sent);
    EXPECT_EQ(link.text(), "Count(4)\n");
  }
  FakeLink link;
  link.answers.push_back(orvel_core::Err(Fault(Fault::Invalid{}).message()));
  EXPECT_EQ(outcome(label(link, words_of({"label", "create", "A", "Work"}))),
            Fault(Fault::Invalid{}).message());
  EXPECT_EQ(link.text(), "");
}

TEST(LabelsCommand, ListsTheBoxesOfTheFirstMatchingAccount) {
  orvel_api::accounts::DirectoryPage page;
  for (auto [id, name] : {std::pair{"a1", "Work"}, std::pair{"a2", "Work"}, std::pair{"a3", "a1"}}) {
    orvel_api::accounts::Account a;
    a.info.id = id;
    a.info.name = name;
    page.accounts.push_back(a);
  }
  auto box = [](std::string account, std::string id, std::string name, std::uint64_t total,
                std::uint64_t unread) {
    orvel_api::mail::BoxInfo b;
    b.account = std::move(account);
    b.id = std::move(id);
    b.name = std::move(name);
    b.role = "custom";
    b.count = {total, unread};
    return b;
  };
  page.boxes = {box("a1", "L1", "Say \"hi\"", 5, 2), box("a2", "L2", "Other", 1, 0),
                box("a1", "L3", "Plain", 0, 0)};
  const std::string a1 =
      "label=L1 name=\"Say \\\"hi\\\"\" role=custom conversations=5 unread=2\n"
      "label=L3 name=\"Plain\" role=custom conversations=0 unread=0\n";
  struct Case {
    std::string name;
    std::string outcome;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"Work", "", a1},  // two share the name: the first is listed
      {"a1", "", a1},    // an id before a later account of that name
      {"a2", "", "label=L2 name=\"Other\" role=custom conversations=1 unread=0\n"},
      {"a3", "", ""},    // no boxes
      {"work", "unknown account", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    link.directory_page = page;
    EXPECT_EQ(outcome(labels(link, words_of({"labels", c.name.c_str(), "--safe"}))), c.outcome);
    EXPECT_EQ(link.text(), c.text);
  }
  FakeLink link;
  EXPECT_EQ(outcome(labels(link, words_of({"labels", "a1", "--safe"}))), "invalid directory reply");
}

using SyncedDemo = testing::SyncedDemo;

TEST_F(SyncedDemo, LabelsListsADemonstrationAccount) {
  std::string account;
  std::int64_t boxes = 0;
  {
    auto c = orvel_store::open_quiet(dir() / "orvel.sqlite");
    ASSERT_TRUE(c);
    auto a = c->query_one<std::string>("SELECT a FROM entries ORDER BY a LIMIT 1");
    ASSERT_TRUE(a);
    account = *a;
    boxes = *c->query_one<std::int64_t>("SELECT count(*) FROM collections WHERE a=?1", account);
  }
  auto listed = main_with(dir(), {"labels", account, "--safe"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find(" name=\"Inbox\" role=inbox conversations="), std::string::npos)
      << listed.out;
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), boxes) << listed.out;
  auto nobody = main_with(dir(), {"labels", "no-such-account", "--safe"});
  EXPECT_EQ(nobody.code, 1);
  EXPECT_EQ(nobody.err, "orvelctl: unknown account\n");
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"label", "create", "A"}, {"labels", account, "x"}, {"labels", account}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    auto bad = main_with(dir(), words);
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "orvelctl: " + kUsageText + "\n");
  }
}

}  // namespace label_commands_test
}  // namespace orvelctl::engine
