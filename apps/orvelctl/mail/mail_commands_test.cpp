// The mail write-back, mailbox setting and drafts commands against scripted
// answers, and a few of them run in-process on a synced demonstration profile.

#include "orvelctl/mail/mail_commands.hpp"

#include <gtest/gtest.h>

#include "orvel_api/command/accounts.hpp"
#include "orvel_api/command/compose.hpp"
#include "orvel_api/command/mail_actions.hpp"
#include "orvel_mail/draft.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/sql.hpp"
#include "orvel_store/store.hpp"
#include "orvelctl/command_link_testing.hpp"
#include "orvelctl/reading/feed_commands.hpp"
#include "orvelctl/usage.hpp"

namespace orvelctl::engine {
namespace mail_commands_test {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::fault::Fault;
using orvel_api::list::Key;
using orvel_api::mail::MailAction;
using testing::FakeLink;
using testing::main_with;
using testing::words_of;

const std::string kUsageText(kUsage);

orvel_api::accounts::Account account(std::string id, std::string name, std::string kind) {
  orvel_api::accounts::Account a;
  a.info.id = std::move(id);
  a.info.name = std::move(name);
  a.info.kind = std::move(kind);
  return a;
}

// Accounts of every kind, only three of them synced by the bulk commands.
orvel_api::accounts::DirectoryPage directory_at(std::uint64_t revision) {
  orvel_api::accounts::DirectoryPage d;
  d.revision = revision;
  d.accounts = {account("g", "G", "google"), account("s", "S", "synthetic"),
                account("i", "I", "imap"), account("m", "M", "microsoft"),
                account("x", "X", "Imap")};
  return d;
}

std::string outcome(const Outcome& o) {
  return o ? std::string() : o.error();
}

TEST(MailWords, ActionsAndKeys) {
  struct Case {
    std::string word;
    std::optional<std::string> box;
    std::optional<MailAction> action;
  };
  const std::vector<Case> cases = {
      {"read", {}, MailAction::Read{true}},
      {"unread", {}, MailAction::Read{false}},
      {"star", {}, MailAction::Star{true}},
      {"unstar", {}, MailAction::Star{false}},
      {"archive", {}, MailAction::Archive{}},
      {"trash", {}, MailAction::Trash{}},
      {"spam", {}, MailAction::Spam{true}},
      {"not-spam", {}, MailAction::Spam{false}},
      {"label-add", "L", MailAction::Label{"L", true}},
      {"label-remove", "L", MailAction::Label{"L", false}},
      {"move", "B", MailAction::Move{"B"}},
      {"move", {}, std::nullopt},
      {"label-add", {}, std::nullopt},
      {"read", "X", std::nullopt},
      {"delete", {}, std::nullopt},
      {"Read", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    std::optional<std::string_view> box;
    if (c.box) box = *c.box;
    EXPECT_EQ(mail_action_of(c.word, box), c.action);
  }

  const std::vector<std::pair<std::string, std::vector<Key>>> keys = {
      {"a/1,b,c/2/3,", {Key("a", "1"), Key("c", "2/3")}},
      {"", {}},
      {",,", {}},
      {"/x,y/", {Key("", "x"), Key("y", "")}},
      {"b/2,a/1", {Key("b", "2"), Key("a", "1")}},
  };
  for (const auto& [text, want] : keys) EXPECT_EQ(keys_of(text), want) << text;
}

TEST(MailAct, SubmitsOneConversationAndSyncsItsAccount) {
  struct Case {
    std::vector<std::string> words;
    std::string outcome;
    std::optional<MailAction> action;  // none: nothing submitted
    bool synced;
  };
  const std::vector<Case> cases = {
      {words_of({"mail", "act", "A", "T", "@inboxes", "read", "--offline"}), "",
       MailAction::Read{true}, false},
      {words_of({"mail", "act", "A", "T", "@inboxes", "read"}), "", MailAction::Read{true}, true},
      {words_of({"mail", "act", "A", "T", "@inboxes", "move"}), "invalid mail action", {}, false},
      {words_of({"mail", "act", "A", "T", "@inboxes", "read", "X"}), "invalid mail action", {},
       false},
      {words_of({"mail", "act", "A", "T", "@inboxes", "move", "X", "--offline"}), "",
       MailAction::Move{"X"}, false},
      {words_of({"mail", "act", "A", "T", "@inboxes", "read", "--offline", "X"}),
       "invalid mail action", {}, false},
      {words_of({"mail", "act", "A", "T", "@inboxes", "move", "--offline", "X"}),
       "invalid mail action", {}, false},
      {words_of({"mail", "act", "A", "T", "@inboxes", "move", "--offline", "--offline"}), "",
       MailAction::Move{"--offline"}, false},
      {words_of({"mail", "act", "A", "T", "@inboxes", "label-add", "L"}), "",
       MailAction::Label{"L", true}, true},
      {words_of({"mail", "act", "A", "T", "@inboxes", "nope"}), "invalid mail action", {}, false},
      {words_of({"mail", "act", "A", "T", "@inboxes"}), kUsageText, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    FakeLink link;
    link.directory_page = directory_at(9);
    link.answers = {Answer(Answer::Action{5}), Answer(Answer::NoChange{})};
    EXPECT_EQ(outcome(mail_act(link, c.words)), c.outcome);
    if (!c.action) {
      EXPECT_TRUE(link.asked.empty());
      EXPECT_EQ(link.directories, 0);
      continue;
    }
    EXPECT_EQ(link.text(), "Action(5)\n");
    ASSERT_EQ(link.asked.size(), c.synced ? 2u : 1u);
    EXPECT_EQ(link.asked[0], cmd::Command(cmd::SubmitMail{Key("A", "T"), "@inboxes", 9, *c.action}));
    if (c.synced) {
      EXPECT_EQ(link.asked[1], cmd::Command(cmd::Sync{"A"}));
    }
  }
}

TEST(MailAct, FailuresAfterTheActionLineStayPrinted) {
  {
    FakeLink link;  // no directory: nothing is submitted
    EXPECT_EQ(outcome(mail_act(link, words_of({"mail", "act", "A", "T", "s", "read"}))),
              "invalid directory reply");
    EXPECT_TRUE(link.asked.empty());
  }
  {
    FakeLink link;  // the sync never answers
    link.directory_page = directory_at(1);
    link.answers = {Answer(Answer::Action{5})};
    EXPECT_EQ(outcome(mail_act(link, words_of({"mail", "act", "A", "T", "s", "read"}))),
              "engine request timed out");
    EXPECT_EQ(link.text(), "Action(5)\n");
    EXPECT_EQ(link.asked.size(), 2u);
  }
}

TEST(MailActMany, SubmitsTimesAndSyncsEveryRealAccount) {
  struct Case {
    std::vector<std::string> words;
    std::string outcome;
    std::optional<cmd::Command> sent;
    bool offline;
  };
  const std::vector<Case> cases = {
      {words_of({"mail", "act-keys", "@inboxes", "read", "a/1,b,c/2/3,"}), "",
       cmd::SubmitMailKeys{"@inboxes", 4, MailAction::Read{true}, {Key("a", "1"), Key("c", "2/3")}},
       false},
      // The fifth word is the key list, even when it is "--offline".
      {words_of({"mail", "act-keys", "@inboxes", "read", "--offline", "a/b"}), "",
       cmd::SubmitMailKeys{"@inboxes", 4, MailAction::Read{true}, {}}, false},
      {words_of({"mail", "act-keys", "@inboxes", "star", "a/b", "x", "--offline"}), "",
       cmd::SubmitMailKeys{"@inboxes", 4, MailAction::Star{true}, {Key("a", "b")}}, true},
      {words_of({"mail", "act-keys", "@inboxes", "move", "a/b"}), "invalid mail action", {}, false},
      {words_of({"mail", "act-keys", "@inboxes", "read"}), kUsageText, {}, false},
      {words_of({"mail", "act-all", "@inboxes", "archive", "--except"}), "",
       cmd::SubmitMailAll{"@inboxes", 4, MailAction::Archive{}, {}}, false},
      {words_of({"mail", "act-all", "@inboxes", "archive"}), "",
       cmd::SubmitMailAll{"@inboxes", 4, MailAction::Archive{}, {}}, false},
      {words_of({"mail", "act-all", "@inboxes", "trash", "--offline", "--except", "a/1,b/2"}), "",
       cmd::SubmitMailAll{"@inboxes", 4, MailAction::Trash{}, {Key("a", "1"), Key("b", "2")}},
       true},
      {words_of({"mail", "act-all", "@inboxes", "label-add", "L"}), "invalid mail action", {},
       false},
      {words_of({"mail", "act-all", "@inboxes"}), kUsageText, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    FakeLink link;
    link.directory_page = directory_at(4);
    // The bulk answer, then one sync fails and the rest are never answered:
    // none of that fails the command.
    link.answers = {Answer(Answer::Bulk{7, 2}), orvel_core::Err(std::string("broken"))};
    const auto got = c.words[1] == "act-keys" ? mail_act_keys(link, c.words)
                                              : mail_act_all(link, c.words);
    EXPECT_EQ(outcome(got), c.outcome);
    if (!c.sent) {
      EXPECT_TRUE(link.asked.empty());
      continue;
    }
    const auto text = link.text();
    EXPECT_TRUE(text.starts_with("Bulk { op: 7, conversations: 2 } ms=")) << text;
    EXPECT_TRUE(text.ends_with("\n"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_EQ(link.directories, c.offline ? 1 : 2);
    std::vector<cmd::Command> want = {*c.sent};
    if (!c.offline)
      for (const char* id : {"g", "i", "m"}) want.push_back(cmd::Sync{id});
    EXPECT_EQ(link.asked, want);
  }
}

TEST(MailUndo, TakesBackThenSyncsTheFirstJobsAccount) {
  orvel_api::mail::Job first, second;
  first.a = "acc1";
  second.a = "acc2";
  struct Case {
    std::vector<std::string> words;
    std::vector<FakeLink::Result> answers;
    std::string outcome;
    std::string text;
    std::vector<cmd::Command> asked;
  };
  const std::vector<Case> cases = {
      {words_of({"mail", "undo", "7"}),
       {Answer(Answer::Action{8}), Answer(Answer::MailReceipt{{first, second}}),
        Answer(Answer::NoChange{})},
       "",
       "Action(8)\n",
       {cmd::UndoMail{7}, cmd::MailReceipt{8}, cmd::Sync{"acc1"}}},
      {words_of({"mail", "undo", "7", "--offline"}),
       {Answer(Answer::Action{8})},
       "",
       "Action(8)\n",
       {cmd::UndoMail{7}}},
      {words_of({"mail", "undo", "7"}),
       {Answer(Answer::Action{8}), Answer(Answer::MailReceipt{{}})},
       "",
       "Action(8)\n",
       {cmd::UndoMail{7}, cmd::MailReceipt{8}}},
      {words_of({"mail", "undo", "7"}),
       {Answer(Answer::NoChange{})},
       "",
       "NoChange\n",
       {cmd::UndoMail{7}}},
      {words_of({"mail", "undo", "7"}),
       {Answer(Answer::Action{8})},
       "engine request timed out",
       "Action(8)\n",
       {cmd::UndoMail{7}, cmd::MailReceipt{8}}},
      {words_of({"mail", "undo", "7"}),
       {Answer(Answer::Action{8}), Answer(Answer::MailReceipt{{second}})},
       "engine request timed out",
       "Action(8)\n",
       {cmd::UndoMail{7}, cmd::MailReceipt{8}, cmd::Sync{"acc2"}}},
      {words_of({"mail", "undo", "7", "x"}), {}, kUsageText, "", {}},
      {words_of({"mail", "undo"}), {}, kUsageText, "", {}},
      {words_of({"mail", "undo", "x"}), {}, "invalid digit found in string", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    FakeLink link;
    link.answers.assign(c.answers.begin(), c.answers.end());
    EXPECT_EQ(outcome(mail_undo(link, c.words)), c.outcome);
    EXPECT_EQ(link.text(), c.text);
    EXPECT_EQ(link.asked, c.asked);
  }
}

TEST(MailOperation, ReceiptSummaryAndParts) {
  orvel_api::mail::Job done, failed;
  done.op = 3;
  done.id = 11;
  done.state = "done";
  done.verb = "archive";
  failed.op = 3;
  failed.id = 12;
  failed.state = "failed";
  failed.verb = "star";
  failed.reason = orvel_api::mail::ActionFailure::ServerRejected;
  failed.detail = "no such box";
  orvel_api::list::BulkPart part;
  part.account = "acc";
  part.op = 3;
  part.conversations = 2;
  part.summary.done = 1;
  part.summary.conversations.done = 1;

  using Run = Outcome (*)(Link&, Words);
  struct Case {
    Run run;
    std::vector<std::string> words;
    std::optional<FakeLink::Result> answer;
    std::string outcome;
    std::string text;
    std::optional<cmd::Command> asked;
  };
  const std::vector<Case> cases = {
      {mail_receipt, words_of({"mail", "receipt", "3"}), Answer(Answer::MailReceipt{{done, failed}}),
       "",
       "op=3 member=11 state=done verb=archive reason=None detail=-\n"
       "op=3 member=12 state=failed verb=star reason=Some(ServerRejected) detail=no such box\n",
       cmd::MailReceipt{3}},
      {mail_receipt, words_of({"mail", "receipt", "3"}), Answer(Answer::NoChange{}), "", "",
       cmd::MailReceipt{3}},
      {mail_receipt, words_of({"mail", "receipt", "3", "4"}), {}, kUsageText, "", {}},
      {mail_receipt, words_of({"mail", "receipt", "3.5"}), {}, "invalid digit found in string", "",
       {}},
      {mail_summary, words_of({"mail", "summary", "-4"}), Answer(Answer::Count{2}), "",
       "Count(2)\n", cmd::MailSummary{-4}},
      {mail_summary, words_of({"mail", "summary", "4"}), orvel_core::Err(std::string("gone")),
       "gone", "", cmd::MailSummary{4}},
      {mail_parts, words_of({"mail", "parts", "3"}), Answer(Answer::BulkParts{{part}}), "",
       "account=acc op=3 conversations=2 " + orvel_core::json::debug_text(part.summary) + "\n",
       cmd::BulkParts{3}},
      {mail_parts, words_of({"mail", "parts", "3"}), Answer(Answer::NoChange{}), "", "",
       cmd::BulkParts{3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    FakeLink link;
    if (c.answer) link.answers.push_back(*c.answer);
    EXPECT_EQ(outcome(c.run(link, c.words)), c.outcome);
    EXPECT_EQ(link.text(), c.text);
    ASSERT_EQ(link.asked.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(link.asked[0], *c.asked);
    }
  }
  EXPECT_TRUE(orvel_core::json::debug_text(part.summary).starts_with("ActionSummary { done: 1,"));
}

TEST(MailboxSettings, RightsPolicyRoleAndSentCounts) {
  auto page = directory_at(1);
  page.accounts[2].write_rights.read = true;
  page.accounts[2].write_rights.archive = "Archive";
  page.accounts[2].write_rights.labels = {"a", "b\"c"};
  {
    FakeLink link;
    link.directory_page = page;
    ASSERT_EQ(outcome(mail_rights(link, words_of({"mail", "rights", "i"}))), "");
    EXPECT_EQ(link.text(),
              "read=true star=false archive=Some(\"Archive\") trash=None upgrade=false "
              "labels=[\"a\", \"b\\\"c\"] folders=[]\n");
    // Known by its name only.
    EXPECT_EQ(outcome(mail_rights(link, words_of({"mail", "rights", "I"}))), "unknown account");
  }

  using Run = Outcome (*)(Link&, Words);
  struct Case {
    Run run;
    std::vector<std::string> words;
    std::string outcome;
    std::optional<cmd::Command> asked;
  };
  const std::string policy_error = "expected --archive ID or --trash ID";
  const std::string role_error = "mail role ACCOUNT sent|drafts|archive|trash|junk BOX|--clear";
  const std::vector<Case> cases = {
      {mail_policy, words_of({"mail", "policy", "A"}), "",
       cmd::ConfigureImapWrites{"A", std::nullopt, std::nullopt}},
      {mail_policy, words_of({"mail", "policy", "A", "--archive"}), policy_error, {}},
      {mail_policy, words_of({"mail", "policy", "A", "--trash", "T", "--archive", "X"}), "",
       cmd::ConfigureImapWrites{"A", "X", "T"}},
      {mail_policy, words_of({"mail", "policy", "A", "--archive", "X", "--archive", "Y"}), "",
       cmd::ConfigureImapWrites{"A", "X", std::nullopt}},
      {mail_policy, words_of({"mail", "policy", "A", "--junk", "X"}), policy_error, {}},
      {mail_policy, words_of({"mail", "policy", "A", "--trash", "T", "x"}), policy_error, {}},
      {mail_role, words_of({"mail", "role", "A", "archive", "--clear"}), "",
       cmd::SetMailboxRole{"A", "archive", std::nullopt}},
      {mail_role, words_of({"mail", "role", "A", "whatever", "Box"}), "",
       cmd::SetMailboxRole{"A", "whatever", "Box"}},
      {mail_role, words_of({"mail", "role", "A", "archive"}), role_error, {}},
      {mail_role, words_of({"mail", "role", "A", "archive", "B", "C"}), role_error, {}},
      {mail_role, words_of({"mail", "role", "A"}), kUsageText, {}},
      {mail_sent_counts, words_of({"mail", "sent-counts", "A"}), "", cmd::SentCounts{"A"}},
      {mail_sent_counts, words_of({"mail", "sent-counts"}), kUsageText, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    FakeLink link;
    link.answers.push_back(Answer(Answer::NoChange{}));
    EXPECT_EQ(outcome(c.run(link, c.words)), c.outcome);
    ASSERT_EQ(link.asked.size(), c.asked ? 1u : 0u);
    if (!c.asked) continue;
    EXPECT_EQ(link.asked[0], *c.asked);
    // Policy and role print whatever came; sent-counts only its own answer.
    EXPECT_EQ(link.text(), c.run == mail_sent_counts ? "" : "NoChange\n");
  }
  FakeLink link;
  link.answers.push_back(Answer(Answer::SentCounts{{{"b@x", 3}, {"a@x", 1}}}));
  ASSERT_EQ(outcome(mail_sent_counts(link, words_of({"mail", "sent-counts", "A"}))), "");
  EXPECT_EQ(link.text(), "address=b@x sent=3\naddress=a@x sent=1\n");
}

TEST(DraftsCommand, CountsAndRows) {
  orvel_api::mail::DraftRow kept, local;
  kept.account = "a";
  kept.subject = "\u00e9\u00e8\u00ea";  // three characters, six bytes
  kept.preview = "hi";
  kept.to = {"x@y", "z@y"};
  kept.date = 17;
  local.account = "b";
  local.local = true;
  local.conversation = "c";
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> account;
  };
  const std::vector<Case> cases = {
      {words_of({"drafts"}), std::nullopt},
      {words_of({"drafts", "--all"}), std::nullopt},
      {words_of({"drafts", "x"}), "x"},
      {words_of({"drafts", "-"}), "-"},
      {words_of({"drafts", "x", "y"}), "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    FakeLink link;
    link.answers.push_back(Answer(Answer::DraftRows{{kept, local}}));
    ASSERT_EQ(outcome(drafts(link, c.words)), "");
    EXPECT_EQ(link.asked, (std::vector<cmd::Command>{cmd::DraftRows{c.account, 200}}));
    EXPECT_EQ(link.text(),
              "drafts=2 local=1\n"
              "draft account=a local=false conversation=false recipients=2 subject_chars=3 "
              "preview_chars=2 date=17\n"
              "draft account=b local=true conversation=true recipients=0 subject_chars=0 "
              "preview_chars=0 date=0\n");
  }
  FakeLink link;
  link.answers.push_back(Answer(Answer::NoChange{}));
  EXPECT_EQ(outcome(drafts(link, words_of({"drafts"}))), "bad drafts reply");
  EXPECT_EQ(link.text(), "");
}

// ---- the command line on a demonstration profile ----

using SyncedDemo = testing::SyncedDemo;

TEST_F(SyncedDemo, MailWordsRunAgainstTheEngine) {
  std::string account;
  {
    auto c = orvel_store::open_quiet(dir() / "orvel.sqlite");
    ASSERT_TRUE(c);
    auto a = c->query_one<std::string>("SELECT a FROM entries ORDER BY a LIMIT 1");
    ASSERT_TRUE(a);
    account = *a;
  }
  // The demonstration accounts are read-only and never synced.
  auto rights = main_with(dir(), {"mail", "rights", account});
  ASSERT_EQ(rights.code, 0) << rights.err;
  EXPECT_EQ(rights.out,
            "read=false star=false archive=None trash=None upgrade=false labels=[] folders=[]\n");
  auto all = main_with(dir(), {"mail", "act-all", "@inboxes", "read", "--except", account + "/x"});
  ASSERT_EQ(all.code, 0) << all.err;
  EXPECT_TRUE(all.out.starts_with("NoChange ms=")) << all.out;
  auto summary = main_with(dir(), {"mail", "summary", "1"});
  ASSERT_EQ(summary.code, 0) << summary.err;
  EXPECT_TRUE(summary.out.starts_with("ActionSummary(")) << summary.out;
  auto parts = main_with(dir(), {"mail", "parts", "1"});
  ASSERT_EQ(parts.code, 0) << parts.err;

  const std::string usage = "orvelctl: " + kUsageText + "\n";
  const std::vector<testing::Refused> cases = {
      {{"mail", "rights", "no-such-account"}, "orvelctl: unknown account\n"},
      {{"mail", "act", "A", "T", "@inboxes", "move"}, "orvelctl: invalid mail action\n"},
      {{"mail", "undo", "7", "x"}, usage},
      // A sending word, never taken for an undo: the engine knows no message 7.
      {{"mail", "undo-send", "7"}, "orvelctl: The command or target is invalid.\n"},
      {{"mail", "role", "A"}, usage},
      {{"mail", "receipt", "x"}, "orvelctl: invalid digit found in string\n"},
      {{"mail", "policy", "A", "--archive"}, "orvelctl: expected --archive ID or --trash ID\n"},
  };
  testing::expect_refused(dir(), cases);
}

// The drafts list answered by the engine's query thread: a local draft and a
// message of a drafts mailbox, newest first, per account or all.
TEST_F(SyncedDemo, DraftsAreListedByTheEngine) {
  // The demonstration mail has no drafts; the engine's start makes the drafts tables.
  auto empty = main_with(dir(), {"drafts"});
  ASSERT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "drafts=0 local=0\n");
  std::string account, entry, other;
  {
    auto store = orvel_store::Store::open(dir(), true);
    ASSERT_TRUE(store) << store.error().message();
    auto& c = store->connection();
    auto newest = c.query_rows<std::string, std::string>("SELECT a,id FROM entries ORDER BY date_ms DESC,a,id LIMIT 1");
    ASSERT_TRUE(newest && !newest->empty());
    std::tie(account, entry) = newest->front();
    auto second = c.query_rows<std::string>("SELECT id FROM accounts WHERE id!=?1 ORDER BY id LIMIT 1", account);
    ASSERT_TRUE(second);
    other = second->empty() ? "nowhere" : std::get<0>(second->front());
    ASSERT_TRUE(c.execute("INSERT INTO collections VALUES(?1,?1||':test-drafts','Drafts','drafts')", account));
    ASSERT_TRUE(c.execute("INSERT INTO memberships VALUES(?1,?2,?1||':test-drafts')", account, entry));
    orvel_mail::Draft d;
    d.id = "local-draft";
    d.account = account;
    d.revision = 1;
    d.fields.to = {"\"Ann\" <ann@example.com>", "bob@example.com"};
    d.fields.subject = "\u00e9t\u00e9";  // three characters
    d.fields.body = "Hello there";
    auto saved = store->outbox().save_new_draft(d);
    ASSERT_TRUE(saved) << saved.error().message();
    // Saved after every message, so listed first.
    ASSERT_TRUE(c.execute("UPDATE draft_saved SET saved_ms=(SELECT max(date_ms)+1 FROM entries)"));
  }
  const std::string local_line =
      "draft account=" + account + " local=true conversation=false recipients=2 subject_chars=3 preview_chars=11 date=";
  for (const std::vector<std::string>& words : {std::vector<std::string>{"drafts"}, {"drafts", "--all"}, {"drafts", account}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    auto r = main_with(dir(), words);
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(r.out.starts_with("drafts=2 local=1\n" + local_line)) << r.out;
    const auto server = r.out.find("\ndraft account=" + account + " local=false conversation=true ");
    EXPECT_NE(server, std::string::npos) << r.out;
  }
  auto elsewhere = main_with(dir(), {"drafts", other});
  ASSERT_EQ(elsewhere.code, 0) << elsewhere.err;
  EXPECT_EQ(elsewhere.out, "drafts=0 local=0\n");
}

}  // namespace mail_commands_test
}  // namespace orvelctl::engine
