// The local action commands against scripted answers, and the command line
// run in-process on a synced demonstration profile for what fails or works
// before any list is read.

#include "orvelctl/mail/action_commands.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "orvel_api/command/mail_actions.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/sql.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/writeback/write_back.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "orvelctl/command_link_testing.hpp"
#include "orvelctl/entry.hpp"
#include "orvelctl/usage.hpp"

namespace orvelctl::engine {
namespace {

namespace cmd = orvel_api::command;
namespace fs = std::filesystem;
using orvel_api::answer::Answer;
using orvel_api::fault::Fault;
using orvel_api::list::Target;
using orvel_api::mail::Edit;
using orvel_core::views::PresetId;
using testing::FakeLink;
using testing::main_with;
using testing::words_of;

const std::string kUsageText(kUsage);

TEST(ActionWords, VerbsAndTargets) {
  const std::vector<std::pair<std::string, std::optional<Edit>>> verbs = {
      {"read", Edit::Read{true}},   {"unread", Edit::Read{false}}, {"star", Edit::Star{true}},
      {"unstar", Edit::Star{false}}, {"archive", Edit::Archive{}}, {"delete", Edit::Trash{}},
      {"trash", std::nullopt},      {"remove", std::nullopt},     {"Read", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [verb, edit] : verbs) EXPECT_EQ(edit_of(verb), edit) << verb;

  struct Case {
    std::vector<std::string> words;
    std::optional<Target> target;  // none: "unknown stack"
  };
  const std::vector<Case> cases = {
      {words_of({"action", "acc", "conv", "read"}), Target::Thread{{"acc", "conv"}}},
      {words_of({"action", "--stack", "receipts", "archive"}),
       Target::Stack{orvel_domain::statics::Kept("receipts")}},
      {words_of({"action", "--stack", "attention", "read"}),
       Target::Stack{orvel_domain::statics::Kept("attention")}},
      {words_of({"action", "--stack", "social", "read"}),
       Target::Stack{orvel_domain::statics::Kept("social")}},
      // Runway's sections are no column stacks.
      {words_of({"action", "--stack", "news", "archive"}), std::nullopt},
      {words_of({"action", "--stack", "Receipts", "archive"}), std::nullopt},
      // Only the exact word "--stack" names a stack.
      {words_of({"action", "--Stack", "receipts", "archive"}),
       Target::Thread{{"--Stack", "receipts"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto got = target_of(c.words);
    if (!c.target) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "unknown stack");
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, *c.target);
  }
}

orvel_api::accounts::DirectoryPage directory_at(std::uint64_t revision) {
  orvel_api::accounts::DirectoryPage d;
  d.revision = revision;
  return d;
}

TEST(ActionCommand, AsksTheDirectoryThenActs) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    bool directory;                // the directory answers
    std::optional<FakeLink::Result> act;  // the Act's answer
    std::string outcome;           // "" for success, else the error
    std::string text;
    int directories;
    bool acted;
  };
  const std::vector<Case> cases = {
      {"archive a conversation", words_of({"action", "acc", "conv", "archive"}), true,
       Answer(Answer::Action{42}), "", "local_action=42\n", 1, true},
      {"another answer prints nothing", words_of({"action", "acc", "conv", "read"}), true,
       Answer(Answer::NoChange{}), "", "", 1, true},
      {"a stack", words_of({"action", "--stack", "receipts", "read"}), true,
       Answer(Answer::Action{-3}), "", "local_action=-3\n", 1, true},
      {"the act fails", words_of({"action", "acc", "conv", "star"}), true,
       orvel_core::Err(Fault(Fault::Stale{}).message()), Fault(Fault::Stale{}).message(), "", 1,
       true},
      {"an unknown verb, after the directory", words_of({"action", "acc", "conv", "remove"}), true,
       std::nullopt, "invalid action", "", 1, false},
      {"an unknown stack, after the directory",
       words_of({"action", "--stack", "nope", "archive"}), true, std::nullopt, "unknown stack", "",
       1, false},
      {"the verb is checked before the stack", words_of({"action", "--stack", "nope", "nix"}), true,
       std::nullopt, "invalid action", "", 1, false},
      {"the directory fails before any word is checked",
       words_of({"action", "acc", "conv", "remove"}), false, std::nullopt,
       "invalid directory reply", "", 1, false},
      {"three words", words_of({"action", "acc", "conv"}), true, std::nullopt, kUsageText, "", 0,
       false},
      {"five words", words_of({"action", "acc", "conv", "read", "x"}), true, std::nullopt,
       kUsageText, "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    if (c.directory) link.directory_page = directory_at(77);
    if (c.act) link.answers.push_back(*c.act);
    auto got = action(link, c.words);
    EXPECT_EQ(got ? std::string() : got.error(), c.outcome);
    EXPECT_EQ(link.text(), c.text);
    EXPECT_EQ(link.directories, c.directories);
    ASSERT_EQ(link.asked.size(), c.acted ? 1u : 0u);
    if (!c.acted) continue;
    const auto& act = std::get<cmd::Act>(link.asked[0].v);
    EXPECT_EQ(act.revision, 77u);
    EXPECT_EQ(act.view, default_query(PresetId::Column));
    EXPECT_EQ(act.edit, *edit_of(c.words[3]));
    EXPECT_EQ(act.target, *target_of(c.words));
  }
}

TEST(UndoLocalCommand, EchoesTheWordAsTyped) {
  struct Case {
    std::vector<std::string> words;
    std::optional<FakeLink::Result> answer;
    std::string outcome;
    std::string text;
    std::optional<std::int64_t> sent;
  };
  const std::vector<Case> cases = {
      {words_of({"undo-local", "007"}), Answer(Answer::Undone{}), "", "undone=007\n", 7},
      {words_of({"undo-local", "+5"}), Answer(Answer::NoChange{}), "", "undone=+5\n", 5},
      {words_of({"undo-local", "-2"}), Answer(Answer::Undone{}), "", "undone=-2\n", -2},
      {words_of({"undo-local", "x"}), std::nullopt, "invalid digit found in string", "", {}},
      {words_of({"undo-local", ""}), std::nullopt, "cannot parse integer from empty string", "", {}},
      {words_of({"undo-local", "9223372036854775808"}), std::nullopt,
       "number too large to fit in target type", "", {}},
      {words_of({"undo-local", "-9223372036854775809"}), std::nullopt,
       "number too small to fit in target type", "", {}},
      {words_of({"undo-local", "4"}), orvel_core::Err(Fault(Fault::Invalid{}).message()),
       Fault(Fault::Invalid{}).message(), "", 4},
      {words_of({"undo-local"}), std::nullopt, kUsageText, "", {}},
      {words_of({"undo-local", "1", "2"}), std::nullopt, kUsageText, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    FakeLink link;
    if (c.answer) link.answers.push_back(*c.answer);
    auto got = undo_local(link, c.words);
    EXPECT_EQ(got ? std::string() : got.error(), c.outcome);
    EXPECT_EQ(link.text(), c.text);
    ASSERT_EQ(link.asked.size(), c.sent ? 1u : 0u);
    if (c.sent) EXPECT_EQ(std::get<cmd::Undo>(link.asked[0].v).value, *c.sent);
  }
}

// ---- the command line on a demonstration profile ----

using SyncedDemo = testing::SyncedDemo;

TEST_F(SyncedDemo, BadWordsEndWithTheirErrorAndChangeNothing) {
  const std::string usage = "orvelctl: " + kUsageText + "\n";
  const std::vector<testing::Refused> cases = {
      {{"undo-local", "x"}, "orvelctl: invalid digit found in string\n"},
      {{"undo-local", ""}, "orvelctl: cannot parse integer from empty string\n"},
      {{"undo-local"}, usage},
      {{"undo-local", "1", "2"}, usage},
      {{"action", "acc", "conv"}, usage},
      {{"view", "--preset", "triage"}, "orvelctl: unknown preset\n"},
      {{"view", "--preset", "runway", "--stack", "attention"}, "orvelctl: unknown section\n"},
      {{"view", "--page-size", "-1"}, "orvelctl: invalid digit found in string\n"},
      {{"view", "--pages", "99999999999999999999"},
       "orvelctl: number too large to fit in target type\n"},
      {{"stack-preview", "receipts", "--limit", "x"}, "orvelctl: invalid digit found in string\n"},
      {{"stack-preview", "receipts", "--preset", "classic"}, "orvelctl: unknown preset\n"},
      {{"stack-preview"}, usage},
      {{"reader", "acc"}, usage},
      {{"open"}, usage},
      {{"find-in", "acc", "conv"}, usage},
      // An undo of no action is the engine's refusal.
      {{"undo-local", "999999"}, "orvelctl: " + Fault(Fault::Invalid{}).message() + "\n"},
  };
  testing::expect_refused(dir(), cases);
  // Nothing was journaled by any of them.
  auto c = orvel_store::open_quiet(dir() / "orvel.sqlite");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->query_one<std::int64_t>("SELECT count(*) FROM local_actions"), 0);
}

TEST_F(SyncedDemo, UndoLocalTakesBackALocalEdit) {
  std::string account, conversation;
  std::int64_t action = 0;
  const std::string unread_sql = "SELECT count(*) FROM entries WHERE unread AND a=?1 AND conversation=?2";
  std::int64_t before = 0;
  {
    auto store = orvel_store::Store::open(dir(), true);
    ASSERT_TRUE(store) << store.error().message();
    // What the engine sets up when it starts: the journal and the list scopes.
    ASSERT_TRUE(store->schema_steps().init_outbox());
    ASSERT_TRUE(store->schema_steps().init_local_journal());
    ASSERT_TRUE(store->enable_projection(0));
    auto rows = store->connection().query_rows<std::string, std::string>(
        "SELECT e.a, e.conversation FROM entries e JOIN memberships m ON (m.a,m.entry)=(e.a,e.id) "
        "JOIN collections c ON (c.a,c.id)=(m.a,m.box) WHERE c.role='inbox' AND e.unread AND EXISTS(SELECT 1 FROM scope_slot x WHERE "
        "x.scope='@inboxes' AND x.a=e.a AND x.id=e.conversation) LIMIT 1");
    ASSERT_TRUE(rows && !rows->empty());
    std::tie(account, conversation) = rows->front();
    before = *store->connection().query_one<std::int64_t>(unread_sql, account, conversation);
    auto ids = store->write_back().scoped_targets("@inboxes", account, conversation);
    ASSERT_TRUE(ids) << ids.error().message();
    ASSERT_FALSE(ids->empty()) << account << " " << conversation;
    std::vector<std::pair<std::string, std::string>> entries;
    for (auto& id : *ids) entries.emplace_back(account, id);
    auto edited = store->write_back().local_edit(entries, "@inboxes", Edit::Read{true});
    ASSERT_TRUE(edited && *edited) << (edited ? "no change" : edited.error().message());
    action = **edited;
    EXPECT_LT(*store->connection().query_one<std::int64_t>(unread_sql, account, conversation),
              before);
  }
  // Typed with a leading zero, echoed as typed.
  auto r = main_with(dir(), {"undo-local", "0" + std::to_string(action)});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "undone=0" + std::to_string(action) + "\n");
  EXPECT_EQ(r.err, "");
  auto c = orvel_store::open_quiet(dir() / "orvel.sqlite");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->query_one<std::int64_t>(unread_sql, account, conversation), before);
  // Taken back once only.
  auto again = main_with(dir(), {"undo-local", std::to_string(action)});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "orvelctl: " + Fault(Fault::Invalid{}).message() + "\n");
}

}  // namespace
}  // namespace orvelctl::engine
