#include <gtest/gtest.h>

#include "orvel_engine/worker/mail/labels.hpp"
#include "orvel_engine/worker/mail/mail_testing.hpp"

namespace orvel_engine::worker::mail_labels_test {
namespace {

namespace cmd = orvel_api::command;
using labels::LabelDone;
using labels::LabelJob;
using orvel_api::answer::Answer;
using testing::count;
using testing::DemoMail;
using testing::fault_text;
using testing::ok_text;
using testing::run;
using testing::text;
using Labels = DemoMail;

TEST(LabelName, TrimsAndRefusesEmptyLongControlAndOuterSlashes) {
  const std::string long225(225, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> create;
    std::optional<std::string> rename;
  };
  const std::vector<Case> cases = {
      {"spaces around", "  Work \t", "Work", "Work"},
      {"Unicode spaces around", "\u00a0Work\u3000", "Work", "Work"},
      {"nested", "Work/Travel", "Work/Travel", "Work/Travel"},
      {"leading slash", "/Work", std::nullopt, "/Work"},
      {"trailing slash", "Work/", std::nullopt, "Work/"},
      {"225 bytes", long225, long225, long225},
      {"226 bytes", long225 + "x", std::nullopt, std::nullopt},
      {"white space only", " \t\u2003 ", std::nullopt, std::nullopt},
      {"a tab inside", "Wo\trk", std::nullopt, std::nullopt},
      {"a newline inside", "Wo\nrk", std::nullopt, std::nullopt},
      {"a C1 control inside", "Wo\u0085rk", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(labels::checked_name(c.text, true), c.create);
    EXPECT_EQ(labels::checked_name(c.text, false), c.rename);
  }
  std::string accented;
  for (int i = 0; i < 112; ++i) accented += "\u00e9";
  accented += "a";
  ASSERT_EQ(accented.size(), 225u);
  EXPECT_EQ(labels::checked_name(accented, true), accented);
}

// Custom labels of account `a`: Work, Work/Travel, Work/Travel/2024 and Workshop.
void add_labels(testing::DemoRig& rig, const std::string& a) {
  ASSERT_TRUE(rig.sql("INSERT INTO collections VALUES('" + a + "','" + a + ":lw','Work','custom'),('" + a + "','" +
                      a + ":lt','Work/Travel','custom'),('" + a + "','" + a + ":ly','Work/Travel/2024','custom'),('" +
                      a + "','" + a + ":ls','Workshop','custom')"));
}

std::vector<std::string> label_names(Worker& w, const std::string& a) {
  auto got = w.store.connection().query_rows<std::string, std::string>(
      "SELECT id,name FROM collections WHERE a=?1 AND role='custom' AND id IN (?1||':lw',?1||':lt',?1||':ly',"
      "?1||':ls') ORDER BY id",
      a);
  std::vector<std::string> out;
  if (got)
    for (auto& [id, name] : *got) out.push_back(id + "=" + name);
  return out;
}

TEST_F(Labels, ArmsRefuseUnknownAccountsOtherMailboxesAndBadNamesAndChangeNothing) {
  rig.make_writable(2);
  Worker& w = worker();
  add_labels(rig, a);
  add_labels(rig, b);
  const auto inbox = *w.store.account_inbox(a);
  ASSERT_TRUE(inbox);
  const std::string invalid = fault_text(Fault(Fault::Invalid{}));
  const std::string stale = fault_text(Fault(Fault::Stale{}));
  struct Case {
    const char* name;
    cmd::Command command;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"create for nobody", cmd::CreateLabel{"nobody", "New"}, invalid},
      {"create with a slash at the start", cmd::CreateLabel{a, "/New"}, invalid},
      {"create with white space only", cmd::CreateLabel{a, "   "}, invalid},
      {"rename the inbox", cmd::RenameLabel{a, *inbox, "Mine"}, stale},
      {"rename another account's label", cmd::RenameLabel{a, b + ":lw", "Mine"}, stale},
      {"rename to a name with a newline", cmd::RenameLabel{a, a + ":lw", "Mi\nne"}, invalid},
      {"delete the inbox", cmd::DeleteLabel{a, *inbox}, stale},
      {"impact of the inbox", cmd::LabelImpact{a, *inbox}, stale},
      {"impact for nobody", cmd::LabelImpact{"nobody", a + ":lw"}, invalid},
      {"undo of no change", cmd::UndoLabel{42}, invalid},
  };
  const auto before = label_names(w, a);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(run(w, c.command)), c.answer);
    EXPECT_EQ(label_names(w, a), before);
  }
}

TEST_F(Labels, OnlyGmailAccountsThatMayChangeMailGetLabelJobs) {
  rig.make_writable(1);
  Worker& w = worker();
  // b becomes an IMAP account.
  ASSERT_TRUE(rig.sql("UPDATE accounts SET kind='imap' WHERE id='" + b +
                      "';INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps) "
                      "VALUES('" + b + "','imap.example',993,'tls','me','cred-b',0,'IMAP4rev1')"));
  EXPECT_EQ(text(run(w, cmd::CreateLabel{b, "New"})), fault_text(Fault(Fault::ReadOnly{})));
  w.settings.fixture = true;  // a test profile may change mail without a grant
  auto refused = run(w, cmd::CreateLabel{b, "New"});
  ASSERT_TRUE(refused && !*refused);
  auto* provider = std::get_if<Fault::Provider>(&refused->error().v);
  ASSERT_TRUE(provider) << text(refused);
  EXPECT_EQ(std::string_view(provider->value.reason), "labelsGmailOnly");
  w.settings.fixture = false;
  // A Gmail account whose grant must be widened first.
  ASSERT_TRUE(rig.sql("UPDATE modify_grant SET enabled=0 WHERE a='" + a + "'"));
  auto upgrade = run(w, cmd::CreateLabel{a, "New"});
  ASSERT_TRUE(upgrade && !*upgrade);
  provider = std::get_if<Fault::Provider>(&upgrade->error().v);
  ASSERT_TRUE(provider) << text(upgrade);
  EXPECT_EQ(std::string_view(provider->value.reason), "modifyScopeRequired");
  EXPECT_EQ(count(w, "SELECT count(*) FROM label_undo"), 0);
}

TEST_F(Labels, ARenameTakesItsNestedLabelsAlongAndOneUndoPutsThemAllBack) {
  rig.make_writable(1);
  Worker& w = worker();
  add_labels(rig, a);
  const auto before = label_names(w, a);
  LabelJob rename{LabelJob::Rename{a + ":lw", "Work", "Jobs",
                                   {{a + ":lt", "Work/Travel", "Jobs/Travel"},
                                    {a + ":ly", "Work/Travel/2024", "Jobs/Travel/2024"}}}};
  auto done = w.apply_label(a, rename, LabelDone{a + ":lw"});
  ASSERT_TRUE(done) << text(done);
  const auto& answer = std::get<Answer::Label>(done->v);
  EXPECT_EQ(answer.label, a + ":lw");
  EXPECT_EQ(label_names(w, a), (std::vector<std::string>{a + ":ls=Workshop", a + ":lt=Jobs/Travel", a + ":lw=Jobs",
                                                         a + ":ly=Jobs/Travel/2024"}));
  // The command builds the same job from the store: Workshop is not nested.
  (void)rig.changes();
  auto changes = w.store.label_group(answer.undo);
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->size(), 3u);
  EXPECT_EQ(changes->front().label, a + ":ly");  // newest first

  auto undone = w.apply_label(a, LabelJob{LabelJob::Undo{*changes, answer.undo}}, LabelDone{a + ":lw"});
  ASSERT_TRUE(undone) << text(undone);
  EXPECT_EQ(std::get<Answer::Label>(undone->v).undo, answer.undo);
  EXPECT_EQ(label_names(w, a), before);
  EXPECT_EQ(rig.changes().size(), 1u);
  EXPECT_EQ(text(run(w, cmd::UndoLabel{answer.undo})), fault_text(Fault(Fault::Invalid{})));
}

TEST_F(Labels, ADeletedLabelComesBackWithItsMessages) {
  rig.make_writable(1);
  Worker& w = worker();
  add_labels(rig, a);
  ASSERT_TRUE(rig.sql("INSERT INTO memberships SELECT a,id,'" + a + ":lw' FROM entries WHERE a='" + a +
                      "' ORDER BY id LIMIT 3"));
  auto impact = run(w, cmd::LabelImpact{a, a + ":lw"});
  ASSERT_TRUE(impact && *impact) << text(impact);
  const auto& counts = std::get<Answer::LabelImpact>((**impact).v);
  EXPECT_EQ(counts.messages, 3u);
  EXPECT_GE(counts.conversations, 1u);

  auto deleted = w.apply_label(a, LabelJob{LabelJob::Delete{a + ":lw", "Work"}}, LabelDone{a + ":lw"});
  ASSERT_TRUE(deleted) << text(deleted);
  EXPECT_EQ(count(w, "SELECT count(*) FROM memberships WHERE box='" + a + ":lw'"), 0);
  const auto group = std::get<Answer::Label>(deleted->v).undo;
  auto changes = w.store.label_group(group);
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ(changes->front().members.size(), 3u);
  auto undone = w.apply_label(a, LabelJob{LabelJob::Undo{*changes, group}}, LabelDone{a + ":lw"});
  ASSERT_TRUE(undone) << text(undone);
  EXPECT_EQ(count(w, "SELECT count(*) FROM retired_google_label WHERE id='" + a + ":lw'"), 0);
  // The memberships come back through queued label writes.
  EXPECT_EQ(count(w, "SELECT count(*) FROM write_patch WHERE field='box:" + a + ":lw' AND desired=1"), 3);
}

TEST_F(Labels, MailboxRolesAreChosenOnlyOnImapAccounts) {
  Worker& w = worker();
  ASSERT_TRUE(rig.sql("UPDATE accounts SET kind='imap' WHERE id='" + b +
                      "';INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps) "
                      "VALUES('" + b + "','imap.example',993,'tls','me','cred-b',0,'IMAP4rev1');"
                      "INSERT INTO collections VALUES('" + b + "','" + b + ":Old','Old','custom')"));
  const auto inbox = **w.store.account_inbox(b);
  const std::string invalid = fault_text(Fault(Fault::Invalid{}));
  const std::string configured = ok_text(Answer::Configured{});
  struct Case {
    const char* name;
    cmd::SetMailboxRole command;
    std::string answer;
    std::string old_role;  // of b's folder Old afterwards
  };
  const std::vector<Case> cases = {
      {"inbox is no role to choose", {b, "inbox", b + ":Old"}, invalid, "custom"},
      {"an unknown mailbox", {b, "archive", b + ":Nope"}, invalid, "custom"},
      {"the inbox keeps its role", {b, "archive", inbox}, invalid, "custom"},
      {"a Google account", {a, "archive", std::nullopt}, invalid, "custom"},
      {"choose the archive", {b, "archive", b + ":Old"}, configured, "archive"},
      {"withdraw it", {b, "archive", std::nullopt}, configured, "custom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)rig.changes();
    EXPECT_EQ(text(run(w, c.command)), c.answer);
    EXPECT_EQ(*w.store.connection().query_one<std::string>("SELECT role FROM collections WHERE id=?1", b + ":Old"),
              c.old_role);
    EXPECT_EQ(rig.changes().size(), c.answer == configured ? 1u : 0u);
  }
}

}  // namespace
}  // namespace orvel_engine::worker::mail_labels_test
