#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/google.hpp"
#include "orvel_engine/worker/accounts/setup.hpp"
#include "orvel_engine/worker/mail/actions.hpp"
#include "orvel_engine/worker/mail/labels.hpp"
#include "orvel_engine/worker/mail/mail_testing.hpp"
#include "orvel_engine/worker/triage/triage.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/writeback/write_back.hpp"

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
  const auto inbox = *w.store.write_back().account_inbox(a);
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
  auto done = w.mail().apply_label(a, rename, LabelDone{LabelDone::Renamed{}});
  ASSERT_TRUE(done) << text(done);
  const auto& answer = std::get<Answer::Label>(done->v);
  EXPECT_EQ(answer.label, a + ":lw");
  EXPECT_EQ(label_names(w, a), (std::vector<std::string>{a + ":ls=Workshop", a + ":lt=Jobs/Travel", a + ":lw=Jobs",
                                                         a + ":ly=Jobs/Travel/2024"}));
  // The command builds the same job from the store: Workshop is not nested.
  (void)rig.changes();
  auto changes = w.store.write_back().label_group(answer.undo);
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->size(), 3u);
  EXPECT_EQ(changes->front().label, a + ":ly");  // newest first

  auto undone =
      w.mail().apply_label(a, LabelJob{LabelJob::Undo{*changes, answer.undo}}, LabelDone{LabelDone::Undone{}});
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

  auto deleted =
      w.mail().apply_label(a, LabelJob{LabelJob::Delete{a + ":lw", "Work"}}, LabelDone{LabelDone::Deleted{}});
  ASSERT_TRUE(deleted) << text(deleted);
  EXPECT_EQ(count(w, "SELECT count(*) FROM memberships WHERE box='" + a + ":lw'"), 0);
  const auto group = std::get<Answer::Label>(deleted->v).undo;
  auto changes = w.store.write_back().label_group(group);
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ(changes->front().members.size(), 3u);
  // The server makes the label again under a new id.
  auto undone =
      w.mail().apply_label(a, LabelJob{LabelJob::Undo{*changes, group}}, LabelDone{LabelDone::Undone{a + ":lw2"}});
  ASSERT_TRUE(undone) << text(undone);
  EXPECT_EQ(text(undone), ok_text(Answer::Label{group, a + ":lw2"}));
  EXPECT_EQ(*w.store.write_back().label_name(a, a + ":lw2"), std::optional<std::string>("Work"));
  // The memberships come back through queued label writes.
  EXPECT_EQ(count(w, "SELECT count(*) FROM write_patch WHERE field='box:" + a + ":lw2' AND desired=1"), 3);
}

TEST_F(Labels, MailboxRolesAreChosenOnlyOnImapAccounts) {
  Worker& w = worker();
  ASSERT_TRUE(rig.sql("UPDATE accounts SET kind='imap' WHERE id='" + b +
                      "';INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps) "
                      "VALUES('" + b + "','imap.example',993,'tls','me','cred-b',0,'IMAP4rev1');"
                      "INSERT INTO collections VALUES('" + b + "','" + b + ":Old','Old','custom')"));
  const auto inbox = **w.store.write_back().account_inbox(b);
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

// A stand-in for Gmail's label calls: it records every request and fails
// the `fail_at`-th one (counted from 1; 0 fails none) with `failure`.
class LabelServer : public labels::GmailLabels {
 public:
  boost::asio::awaitable<orvel_core::Result<std::string, Fault>> create_label(orvel_store::google::GoogleAccount on,
                                                                              std::string name) override {
    if (auto f = take("create " + on.a + " " + name)) co_return orvel_core::Err(std::move(*f));
    co_return on.a + ":g:l:Label_" + std::to_string(++made);
  }
  boost::asio::awaitable<orvel_core::Result<void, Fault>> rename_label(orvel_store::google::GoogleAccount on,
                                                                       std::string label, std::string name) override {
    if (auto f = take("rename " + on.a + " " + label + " " + name)) co_return orvel_core::Err(std::move(*f));
    co_return orvel_core::Result<void, Fault>{};
  }
  boost::asio::awaitable<orvel_core::Result<void, Fault>> delete_label(orvel_store::google::GoogleAccount on,
                                                                       std::string label) override {
    if (auto f = take("delete " + on.a + " " + label)) co_return orvel_core::Err(std::move(*f));
    co_return orvel_core::Result<void, Fault>{};
  }

  std::vector<std::string> requests;
  std::size_t fail_at = 0;
  Fault failure = Fault(Fault::Offline{});
  int made = 0;

 private:
  std::optional<Fault> take(std::string request) {
    requests.push_back(std::move(request));
    if (requests.size() == fail_at) return failure;
    return std::nullopt;
  }
};

// Label commands run as the owner loop runs them: the arm, then the jobs it
// started to their end, on a runtime of their own; account `a` is a Gmail
// account that may change mail, and `server` stands in for Gmail.
class LabelJobs : public DemoMail {
 protected:
  void SetUp() override {
    DemoMail::SetUp();
    auto built = orvel_core::task::Runtime::build({});
    ASSERT_TRUE(built);
    rt = std::move(*built);
    rig.make_writable(1);
    // As in a program built with a Google client of its own.
    worker().accounts().setup().google_built_in = true;
    add_labels(rig, a);
    worker().mail().label_server() = server;
  }
  void TearDown() override {
    if (rig.worker) worker().jobs.abort_all();
    if (rt) rt->shutdown();
  }

  // The answers sent for request `id`, in order.
  std::vector<Outcome> replies(std::uint64_t id) {
    while (auto e = rig.events->try_recv())
      if (auto* reply = std::get_if<orvel_api::answer::Event::Reply>(&e->v))
        seen[reply->id].push_back(std::move(reply->result));
    return seen[id];
  }
  void drain() {
    rt->block_on([](Worker& w) -> boost::asio::awaitable<void> {
      while (!w.jobs.is_empty())
        if (auto job = co_await w.jobs.async_join_next(); job && *job) co_await w.finish(std::move(**job));
    }(worker()));
  }
  // The one answer of a new request for `c`.
  std::string ask(cmd::Command c) {
    const std::uint64_t id = ++next;
    auto now = rt->block_on(worker().command(id, std::move(c), api::Asker::Local));
    if (now) worker().reply(id, std::move(*now));
    drain();
    auto got = replies(id);
    EXPECT_EQ(got.size(), 1u) << "request " << id;
    return got.empty() ? "no answer" : text(got.back());
  }
  // The account's journal rows: kind, label, before, after, whether the row
  // opens its group, undone; oldest first.
  std::vector<std::string> journal() {
    auto got = worker().store.connection().query_rows<std::string, std::string, std::string, std::string, bool, bool>(
        "SELECT kind,label,coalesce(before,'-'),coalesce(after,'-'),grp=id,undone FROM label_undo WHERE a=?1 "
        "ORDER BY id",
        a);
    std::vector<std::string> out;
    if (got)
      for (auto& [kind, label, before, after, opens, undone] : *got)
        out.push_back(kind + " " + label + " " + before + ">" + after + (opens ? " opens" : " joins") +
                      (undone ? " undone" : ""));
    return out;
  }
  std::int64_t newest_group() { return count(worker(), "SELECT max(grp) FROM label_undo"); }
  Worker& w() { return worker(); }

  std::unique_ptr<orvel_core::task::Runtime> rt;
  std::shared_ptr<LabelServer> server = std::make_shared<LabelServer>();
  std::map<std::uint64_t, std::vector<Outcome>> seen;
  std::uint64_t next = 100;
};

TEST_F(LabelJobs, ACreatedLabelIsMadeOnTheServerThenRecordedAndAnswered) {
  (void)rig.changes();
  const std::string answer = ask(cmd::CreateLabel{a, "  Receipts \t"});
  const std::string made = a + ":g:l:Label_1";
  EXPECT_EQ(server->requests, std::vector<std::string>{"create " + a + " Receipts"});
  EXPECT_EQ(answer, ok_text(Answer::Label{newest_group(), made}));
  EXPECT_EQ(journal(), std::vector<std::string>{"create " + made + " ->Receipts opens"});
  auto catalog = worker().store.read_model().catalog();
  ASSERT_TRUE(catalog);
  const auto box = std::ranges::find_if(catalog->boxes, [&](const auto& b) { return b.id == made; });
  ASSERT_NE(box, catalog->boxes.end());
  EXPECT_EQ(box->name, "Receipts");
  EXPECT_EQ(box->role, "custom");
  // The whole account's directory and lists are told, its reader is not.
  const auto notices = rig.changes();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].directory && notices[0].list && !notices[0].reader && notices[0].whole_account);
  EXPECT_EQ(notices[0].accounts, std::vector<std::string>{a});
}

TEST_F(LabelJobs, ARenameTakesItsNestedLabelAlongAndItsUndoPutsBothBackOnce) {
  ASSERT_TRUE(rig.sql("DELETE FROM collections WHERE id='" + a + ":ly'"));
  const std::string renamed = ask(cmd::RenameLabel{a, a + ":lw", "Jobs"});
  const std::int64_t group = newest_group();
  EXPECT_EQ(renamed, ok_text(Answer::Label{group, a + ":lw"}));
  EXPECT_EQ(server->requests, (std::vector<std::string>{"rename " + a + " " + a + ":lw Jobs",
                                                        "rename " + a + " " + a + ":lt Jobs/Travel"}));
  // One group: the nested rename joins the label's own.
  EXPECT_EQ(journal(), (std::vector<std::string>{"rename " + a + ":lw Work>Jobs opens",
                                                 "rename " + a + ":lt Work/Travel>Jobs/Travel joins"}));
  EXPECT_EQ(label_names(w(), a),
            (std::vector<std::string>{a + ":ls=Workshop", a + ":lt=Jobs/Travel", a + ":lw=Jobs"}));

  server->requests.clear();
  EXPECT_EQ(ask(cmd::UndoLabel{group}), ok_text(Answer::Label{group, ""}));
  // Newest first: the nested label goes back before its parent.
  EXPECT_EQ(server->requests, (std::vector<std::string>{"rename " + a + " " + a + ":lt Work/Travel",
                                                        "rename " + a + " " + a + ":lw Work"}));
  EXPECT_EQ(label_names(w(), a),
            (std::vector<std::string>{a + ":ls=Workshop", a + ":lt=Work/Travel", a + ":lw=Work"}));
  // Each change back is a group of its own, undone at once like the group it undid.
  EXPECT_EQ(journal(), (std::vector<std::string>{"rename " + a + ":lw Work>Jobs opens undone",
                                                 "rename " + a + ":lt Work/Travel>Jobs/Travel joins undone",
                                                 "rename " + a + ":lt Jobs/Travel>Work/Travel opens undone",
                                                 "rename " + a + ":lw Jobs>Work opens undone"}));
  server->requests.clear();
  EXPECT_EQ(ask(cmd::UndoLabel{group}), fault_text(Fault(Fault::Invalid{})));
  EXPECT_EQ(ask(cmd::UndoLabel{newest_group()}), fault_text(Fault(Fault::Invalid{})));
  EXPECT_TRUE(server->requests.empty());
}

TEST_F(LabelJobs, AnUndoneDeletionComesBackUnderANewIdWithItsMessages) {
  ASSERT_TRUE(rig.sql("INSERT INTO memberships SELECT a,id,'" + a + ":lw' FROM entries WHERE a='" + a +
                      "' ORDER BY id LIMIT 3"));
  const std::int64_t threads = count(
      worker(), "SELECT count(DISTINCT e.conversation) FROM entries e JOIN memberships m ON (m.a,m.entry)=(e.a,e.id) "
                "WHERE m.box='" + a + ":lw'");
  const std::string deleted = ask(cmd::DeleteLabel{a, a + ":lw"});
  const std::int64_t group = newest_group();
  EXPECT_EQ(deleted, ok_text(Answer::Label{group, a + ":lw"}));
  EXPECT_EQ(server->requests, std::vector<std::string>{"delete " + a + " " + a + ":lw"});
  EXPECT_EQ(count(worker(), "SELECT count(*) FROM memberships WHERE box='" + a + ":lw'"), 0);

  server->requests.clear();
  const std::string made = a + ":g:l:Label_1";
  EXPECT_EQ(ask(cmd::UndoLabel{group}), ok_text(Answer::Label{group, made}));
  EXPECT_EQ(server->requests, std::vector<std::string>{"create " + a + " Work"});
  EXPECT_EQ(*worker().store.write_back().label_name(a, made), std::optional<std::string>("Work"));
  EXPECT_EQ(journal(), (std::vector<std::string>{"delete " + a + ":lw Work>- opens undone",
                                                 "create " + made + " ->Work opens undone"}));
  // The three messages get the new label through the write-back, one write
  // group over their conversations.
  EXPECT_EQ(count(worker(), "SELECT count(*) FROM write_patch WHERE field='box:" + made + "' AND desired=1"), 3);
  EXPECT_EQ(count(worker(), "SELECT count(DISTINCT j.op) FROM write_job j JOIN write_patch p ON p.j=j.j WHERE "
                            "p.field='box:" + made + "'"),
            1);
  EXPECT_EQ(count(worker(), "SELECT count(DISTINCT j.thread) FROM write_job j JOIN write_patch p ON p.j=j.j WHERE "
                            "p.field='box:" + made + "'"),
            threads);
}

TEST_F(LabelJobs, AFailedRequestChangesNothingHereAndIsTheAnswer) {
  struct Case {
    const char* name;
    cmd::Command command;
    std::size_t fail_at;
    std::vector<std::string> requests;  // after the account id
  };
  const std::vector<Case> cases = {
      {"a create", cmd::CreateLabel{a, "New"}, 1, {"create New"}},
      {"a nested rename", cmd::RenameLabel{a, a + ":lw", "Jobs"}, 2,
       {"rename " + a + ":lw Jobs", "rename " + a + ":lt Jobs/Travel"}},
      {"a delete", cmd::DeleteLabel{a, a + ":ls"}, 1, {"delete " + a + ":ls"}},
  };
  const auto before = label_names(w(), a);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->requests.clear();
    server->fail_at = c.fail_at;
    (void)rig.changes();
    EXPECT_EQ(ask(c.command), fault_text(server->failure));
    std::vector<std::string> want;
    for (const auto& r : c.requests) want.push_back(r.substr(0, r.find(' ')) + " " + a + r.substr(r.find(' ')));
    // The requests after the failing one are not made.
    EXPECT_EQ(server->requests, want);
    EXPECT_EQ(label_names(w(), a), before);
    EXPECT_TRUE(journal().empty());
    EXPECT_TRUE(rig.changes().empty());
  }
}

TEST_F(LabelJobs, AccountsThatMayNotChangeLabelsMakeNoRequest) {
  // b becomes an IMAP account; c stays a demonstration account.
  ASSERT_GE(rig.accounts.size(), 3u);
  const std::string c = rig.accounts[2];
  ASSERT_TRUE(rig.sql("UPDATE accounts SET kind='imap' WHERE id='" + b +
                      "';INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps) "
                      "VALUES('" + b + "','imap.example',993,'tls','me','cred-b',0,'IMAP4rev1')"));
  auto permission = [](const char* reason) {
    orvel_source::ProviderFailure f;
    f.kind = orvel_source::FailureKind::Permission;
    f.reason = orvel_domain::statics::keep(reason);
    f.domain = "client";
    return fault_text(Fault(Fault::Provider{f}));
  };
  struct Case {
    const char* name;
    std::string account;
    bool fixture;
    std::string sql;  // run first
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"an IMAP account on a test profile", b, true, "", permission("labelsGmailOnly")},
      {"an IMAP account that may not change mail", b, false, "", fault_text(Fault(Fault::ReadOnly{}))},
      {"a demonstration account on a test profile", c, true, "", permission("labelsGmailOnly")},
      {"a demonstration account that may not change mail", c, false, "", fault_text(Fault(Fault::ReadOnly{}))},
      {"a Gmail account whose grant must be widened", a, false, "UPDATE modify_grant SET enabled=0 WHERE a='" + a + "'",
       permission("modifyScopeRequired")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    worker().settings.fixture = k.fixture;
    if (!k.sql.empty()) { ASSERT_TRUE(rig.sql(k.sql)); }
    EXPECT_EQ(ask(cmd::CreateLabel{k.account, "New"}), k.answer);
  }
  EXPECT_TRUE(server->requests.empty());
  EXPECT_EQ(count(worker(), "SELECT count(*) FROM label_undo"), 0);
}

// Without a stand-in the calls go over the account's own Gmail client; an
// account that has none is refused and nothing changes.
TEST_F(LabelJobs, WithoutAGmailClientAGmailAccountIsRefused) {
  worker().mail().label_server().reset();
  worker().accounts().setup().keep_client(a, google::Cached{});
  EXPECT_EQ(ask(cmd::CreateLabel{a, "New"}), fault_text(Fault(Fault::Invalid{})));
  EXPECT_EQ(count(worker(), "SELECT count(*) FROM label_undo"), 0);
}

TEST_F(LabelJobs, AJournaledChangeIsStillUndoneAfterARestart) {
  ASSERT_TRUE(rig.sql("DELETE FROM collections WHERE id='" + a + ":ly'"));
  ask(cmd::RenameLabel{a, a + ":lw", "Jobs"});
  const std::int64_t group = newest_group();
  worker().jobs.abort_all();
  ASSERT_TRUE(rig.restart());
  worker().accounts().setup().google_built_in = true;
  worker().mail().label_server() = server;
  server->requests.clear();
  EXPECT_EQ(ask(cmd::UndoLabel{group}), ok_text(Answer::Label{group, ""}));
  EXPECT_EQ(server->requests.size(), 2u);
  EXPECT_EQ(label_names(w(), a),
            (std::vector<std::string>{a + ":ls=Workshop", a + ":lt=Work/Travel", a + ":lw=Work"}));
}

TEST_F(LabelJobs, ResultsForInternalRequestsAreNotAnswered) {
  const LabelJob create{LabelJob::Create{"Rule"}};
  // A rule's label that was not made is noted in the engine log.
  worker().mail().finish_label(labels::kRuleLabelRequest, a, create, orvel_core::Err(Fault(Fault::Offline{})));
  const auto log = log::recent_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().label, "rule label not made");
  EXPECT_EQ(log.back().detail, log::display(Fault(Fault::Offline{})));
  // A rule's label that was made is recorded and told nobody.
  worker().mail().finish_label(labels::kRuleLabelRequest, a, create, LabelDone{LabelDone::Created{a + ":g:l:R"}});
  EXPECT_EQ(*worker().store.write_back().label_name(a, a + ":g:l:R"), std::optional<std::string>("Rule"));
  // The snooze label's result goes on to the snoozes that waited for it.
  worker().mail().finish_label(kSnoozeLabelRequest, a, LabelJob{LabelJob::Create{std::string(kSnoozeMailbox)}},
                        LabelDone{LabelDone::Created{a + ":g:l:S"}});
  // None of them is answered to anybody.
  (void)replies(0);
  for (const auto& [id, answers] : seen) EXPECT_TRUE(answers.empty()) << "request " << id;
}

TEST_F(LabelJobs, AResultThatDoesNotFitItsJobIsRefused) {
  struct Case {
    const char* name;
    LabelJob job;
    LabelDone done;
  };
  const std::vector<Case> cases = {
      {"a create answered as a rename", LabelJob{LabelJob::Create{"New"}}, LabelDone{LabelDone::Renamed{}}},
      {"a delete answered as created", LabelJob{LabelJob::Delete{a + ":lw", "Work"}},
       LabelDone{LabelDone::Created{a + ":x"}}},
      {"an undo answered as deleted", LabelJob{LabelJob::Undo{{}, 1}}, LabelDone{LabelDone::Deleted{}}},
  };
  const auto before = label_names(w(), a);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(w().mail().apply_label(a, c.job, c.done)), fault_text(Fault(Fault::Invalid{})));
    EXPECT_EQ(label_names(w(), a), before);
  }
  EXPECT_TRUE(journal().empty());
  // An undone deletion whose label was not made again.
  auto deleted =
      w().mail().apply_label(a, LabelJob{LabelJob::Delete{a + ":ls", "Workshop"}}, LabelDone{LabelDone::Deleted{}});
  ASSERT_TRUE(deleted) << text(deleted);
  const auto group = std::get<Answer::Label>(deleted->v).undo;
  auto changes = w().store.write_back().label_group(group);
  ASSERT_TRUE(changes);
  EXPECT_EQ(text(w().mail().apply_label(a, LabelJob{LabelJob::Undo{*changes, group}}, LabelDone{LabelDone::Undone{}})),
            fault_text(Fault(Fault::Invalid{})));
  EXPECT_EQ(*w().store.write_back().label_name(a, a + ":ls"), std::optional<std::string>("Workshop"));
}

}  // namespace
}  // namespace orvel_engine::worker::mail_labels_test
