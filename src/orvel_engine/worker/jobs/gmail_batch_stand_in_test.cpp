// A Gmail account's write batch: how it names its labels and sorts its jobs
// by what the server shows; and queued label changes going out through the
// engine's owner side to the Gmail stand-in over HTTPS, alone or four and
// more as one batch, the queue settling, and a write the server refuses
// ending its own jobs without holding up the rest; a stale token, a reset
// connection and a lost answer on the way; star checks and label commands
// over the account's client.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/google.hpp"
#include "orvel_engine/worker/accounts/setup.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_engine/worker/jobs/gmail_write_batch.hpp"
#include "orvel_store/writeback/write_back.hpp"
#include "source_gmail/http/curl_client.hpp"
#include "source_gmail/http/stand_in_http.hpp"
#include "source_gmail/stand_in/api_testing.hpp"
#include "source_gmail/stand_in/gmail_stand_in.hpp"

namespace orvel_engine::worker {
namespace gmail_batch_stand_in_test {

namespace asio = boost::asio;
namespace stand_in = source_gmail::stand_in;
using orvel_api::mail::MailAction;
using namespace std::chrono_literals;

constexpr std::string_view kAccount = "acct7";

std::string entry(const std::string& message) { return std::string(kAccount) + ":g:m:" + message; }

// The Gmail account "acct7" (me@example.com) that may write, holding the
// stand-in's messages `ids` as one unread conversation in the inbox; its
// client talks to the stand-in.
struct Rig : testing::ImapAccountRig {
  Rig(stand_in::GmailStandIn& server, const stand_in::Authority& ca, const std::vector<std::string>& ids) {
    const std::string a(kAccount);
    std::string rows = "INSERT INTO accounts VALUES('" + a + "','Mail','google','Me','me@example.com',0,'labels',1);"
                       "INSERT INTO google_accounts(a,config_path,credential) VALUES('" + a + "','client.env','cred7');"
                       "INSERT INTO modify_grant(a,enabled) VALUES('" + a + "',1);"
                       "INSERT INTO collections VALUES('" + a + "','" + a + ":g:l:INBOX','Inbox','inbox');"
                       "INSERT INTO conversations VALUES('" + a + "','" + a + ":g:t:t1','Hello',0,'primary',0);";
    for (const std::string& id : ids) {
      server.add_message(id, "t1", {"INBOX", "UNREAD"});
      rows += "INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) VALUES('" + a + "','" +
              entry(id) + "','" + a + ":g:t:t1','bob@example.org',0,'',1,0);"
              "INSERT INTO memberships VALUES('" + a + "','" + entry(id) + "','" + a + ":g:l:INBOX');";
    }
    EXPECT_TRUE(rig.sql(rows));

    config = std::filesystem::path(::testing::TempDir()) /
             ("gmail-writes-" + std::to_string(::getpid()) + ".env");
    auto api = source_gmail::stand_in::signed_in_api(server, ca, config,
                                                     std::make_shared<source_gmail::testing::MemoryVault>("1//refresh"));
    EXPECT_TRUE(api);
    if (!api) return;
    // Waits between attempts are not waited out.
    api->pause = [](source_gmail::http::Clock::duration) -> asio::awaitable<void> { co_return; };
    w().accounts().setup().keep_client(a, google::Cached{api});
    w().accounts().track(a);
  }
  ~Rig() { std::filesystem::remove(config); }

  void queue(const std::vector<std::string>& ids, const MailAction& action) {
    std::vector<std::string> entries;
    for (const auto& id : ids) entries.push_back(entry(id));
    auto queued = w().store.write_back().queue_mail(std::string(kAccount), std::string(kAccount) + ":g:t:t1", entries, action,
                                       orvel_core::time::now_ms());
    ASSERT_TRUE(queued) << queued.error().message();
    ASSERT_TRUE(*queued);
  }

  // Starts the account's run and serves the owner's side as its loop does
  // until no job runs: the queued changes and the pull that follows them.
  void settle() { sync_settled(std::string(kAccount)); }

  // Each job's message and state, in job order.
  std::vector<std::pair<std::string, std::string>> states() {
    auto got = w().store.connection().query_rows<std::string, std::string>(
        "SELECT entry,state FROM write_job ORDER BY j");
    EXPECT_TRUE(got);
    std::vector<std::pair<std::string, std::string>> out;
    if (got)
      for (auto& [e, state] : *got) out.emplace_back(e.substr(e.rfind(':') + 1), std::move(state));
    return out;
  }

  std::filesystem::path config;
};

class GmailWritesStandIn : public ::testing::Test {
 protected:
  std::set<std::string> labels(const std::string& id) {
    auto m = server_.message(id);
    return m ? m->labels : std::set<std::string>{"(gone)"};
  }
  std::size_t calls(std::string_view part) { return server_.calls(part).size(); }
  // How many times the server recorded `label` being added to `id`.
  std::size_t added(const std::string& id, const std::string& label) {
    std::size_t n = 0;
    for (const auto& h : server_.history())
      n += h.kind == stand_in::HistoryRecord::Kind::LabelsAdded && h.message == id && h.changed.contains(label);
    return n;
  }

  stand_in::Authority ca_;
  stand_in::GmailStandIn server_{ca_};
};

TEST_F(GmailWritesStandIn, QueuedStarsAndArchivesReachTheServerAndTheQueueSettles) {
  struct Case {
    std::string name;
    MailAction action;
    int count;                  // messages queued, one job each
    std::set<std::string> now;  // each message's labels afterwards
  };
  const std::vector<Case> cases = {
      {"star of one", MailAction(MailAction::Star{true}), 1, {"INBOX", "UNREAD", "STARRED"}},
      {"archive of one", MailAction(MailAction::Archive{}), 1, {"UNREAD"}},
      {"star of five", MailAction(MailAction::Star{true}), 5, {"INBOX", "UNREAD", "STARRED"}},
      {"archive of five", MailAction(MailAction::Archive{}), 5, {"UNREAD"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (int i = 0; i < c.count; ++i) ids.push_back("c" + std::to_string(n) + "m" + std::to_string(i));
    ++n;
    // A message of the conversation that no job names stays as it was.
    const std::string bystander = "c" + std::to_string(n) + "x";
    std::vector<std::string> all = ids;
    all.push_back(bystander);
    const std::size_t batches = calls("batchModify");
    const std::size_t singles = calls("/modify");

    Rig r(server_, ca_, all);
    r.queue(ids, c.action);
    r.settle();

    std::vector<std::pair<std::string, std::string>> want;
    for (const auto& id : ids) want.emplace_back(id, "applied");
    EXPECT_EQ(r.states(), want);
    for (const auto& id : ids) EXPECT_EQ(labels(id), c.now) << id;
    EXPECT_EQ(labels(bystander), (std::set<std::string>{"INBOX", "UNREAD"}));
    // Four and more like jobs go out in one request; fewer one by one.
    const bool batched = c.count >= 4;
    EXPECT_EQ(calls("batchModify") - batches, batched ? 1u : 0u);
    EXPECT_EQ(calls("/modify") - singles, batched ? 0u : static_cast<std::size_t>(c.count));
  }
}

TEST_F(GmailWritesStandIn, ARefusedWriteEndsItsJobsAndTheOthersStillGoOut) {
  const std::string forbidden = stand_in::GmailStandIn::error_body(403, "forbidden", "PERMISSION_DENIED");
  {
    SCOPED_TRACE("one message alone");
    // Refused on every attempt.
    for (int i = 0; i < 2; ++i)
      server_.fault({"messages/s2/modify", stand_in::Fault::Kind::Answer, {403, {}, forbidden}, 0});
    Rig r(server_, ca_, {"s1", "s2", "s3"});
    r.queue({"s1"}, MailAction(MailAction::Star{true}));
    r.queue({"s2"}, MailAction(MailAction::Star{true}));
    r.queue({"s3"}, MailAction(MailAction::Archive{}));
    r.settle();
    EXPECT_EQ(r.states(), (std::vector<std::pair<std::string, std::string>>{
                              {"s1", "applied"}, {"s2", "conflict"}, {"s3", "applied"}}));
    EXPECT_EQ(labels("s1"), (std::set<std::string>{"INBOX", "UNREAD", "STARRED"}));
    EXPECT_EQ(labels("s2"), (std::set<std::string>{"INBOX", "UNREAD"}));
    EXPECT_EQ(labels("s3"), (std::set<std::string>{"UNREAD"}));
  }
  {
    SCOPED_TRACE("a batch");
    server_.fault({"messages/batchModify", stand_in::Fault::Kind::Answer, {403, {}, forbidden}, 0});
    const std::vector<std::string> starred = {"b1", "b2", "b3", "b4"};
    Rig r(server_, ca_, {"b1", "b2", "b3", "b4", "b5"});
    r.queue(starred, MailAction(MailAction::Star{true}));
    r.queue({"b5"}, MailAction(MailAction::Archive{}));
    r.settle();
    std::vector<std::pair<std::string, std::string>> want;
    for (const auto& id : starred) want.emplace_back(id, "rejected");
    want.emplace_back("b5", "applied");
    EXPECT_EQ(r.states(), want);
    for (const auto& id : starred) EXPECT_EQ(labels(id), (std::set<std::string>{"INBOX", "UNREAD"})) << id;
    EXPECT_EQ(labels("b5"), (std::set<std::string>{"UNREAD"}));
  }
}

// A write refused once for a stale token goes out again with a renewed one,
// and each change is made once.
TEST_F(GmailWritesStandIn, ARefusedTokenIsRenewedAndEachChangeIsMadeOnce) {
  struct Case {
    std::string name;
    int count;
    std::string call;
  };
  const std::vector<Case> cases = {{"one by one", 2, "/modify"}, {"a batch", 5, "batchModify"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (int i = 0; i < c.count; ++i) ids.push_back("r" + std::to_string(n) + "m" + std::to_string(i));
    ++n;
    server_.fault({c.call, stand_in::Fault::Kind::Answer,
                   {401, {}, stand_in::GmailStandIn::error_body(401, "authError", "UNAUTHENTICATED")}, 0});
    const std::size_t tokens = calls("/oauth/token");
    Rig r(server_, ca_, ids);
    r.queue(ids, MailAction(MailAction::Star{true}));
    r.settle();
    std::vector<std::pair<std::string, std::string>> want;
    for (const auto& id : ids) want.emplace_back(id, "applied");
    EXPECT_EQ(r.states(), want);
    EXPECT_EQ(calls("/oauth/token") - tokens, 1u);
    for (const auto& id : ids) {
      EXPECT_EQ(labels(id), (std::set<std::string>{"INBOX", "UNREAD", "STARRED"})) << id;
      EXPECT_EQ(added(id, "STARRED"), 1u) << id;
    }
  }
}

// A batch whose connection is reset, before the server made the change or
// after it made it and before it answered: the next run settles every job,
// and no change is made twice.
TEST_F(GmailWritesStandIn, ABatchCutOffIsSettledByTheNextRunWithoutDoublingAChange) {
  struct Case {
    std::string name;
    stand_in::Fault::Kind cut;
  };
  const std::vector<Case> cases = {{"reset before the change", stand_in::Fault::Kind::CutBefore},
                                   {"answer lost after the change", stand_in::Fault::Kind::CutAfter}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) ids.push_back("x" + std::to_string(n) + "m" + std::to_string(i));
    ++n;
    server_.fault({"batchModify", c.cut, {}, 0});
    Rig r(server_, ca_, ids);
    r.queue(ids, MailAction(MailAction::Star{true}));
    r.settle();
    for (const auto& [id, state] : r.states()) EXPECT_NE(state, "applied") << id;
    r.settle();
    std::vector<std::pair<std::string, std::string>> want;
    for (const auto& id : ids) want.emplace_back(id, "applied");
    EXPECT_EQ(r.states(), want);
    for (const auto& id : ids) {
      EXPECT_EQ(labels(id), (std::set<std::string>{"INBOX", "UNREAD", "STARRED"})) << id;
      EXPECT_EQ(added(id, "STARRED"), 1u) << id;
    }
  }
}

// A batch queued over two minutes ago first reads the labels' members: a
// message starred meanwhile elsewhere is left as it is and settles
// satisfied; a change of another label is no matter.
TEST_F(GmailWritesStandIn, AnOldBatchReadsTheLabelsFirstAndWritesOnlyWhatIsLeft) {
  const std::vector<std::string> ids = {"o1", "o2", "o3", "o4", "o5"};
  Rig r(server_, ca_, ids);
  r.queue(ids, MailAction(MailAction::Star{true}));
  ASSERT_TRUE(r.rig.sql("UPDATE write_group SET created=created-200000;"));
  server_.add_message("o2", "t1", {"INBOX", "UNREAD", "STARRED"});
  server_.add_message("o3", "t1", {"UNREAD"});
  // The listings the batch makes before it writes; the account's pull that
  // follows the batch lists on its own.
  const auto listings = [&] {
    std::size_t n = 0;
    for (const auto& q : server_.seen()) {
      if (q.path.ends_with("batchModify")) break;
      if (q.method == "GET" && q.path.ends_with("/messages") && q.param("labelIds") == "STARRED") ++n;
    }
    return n;
  };
  r.settle();
  EXPECT_EQ(r.states(), (std::vector<std::pair<std::string, std::string>>{
                            {"o1", "applied"}, {"o2", "satisfied"}, {"o3", "applied"}, {"o4", "applied"},
                            {"o5", "applied"}}));
  // One listing per patch: a star sets the starred field and the label.
  EXPECT_EQ(listings(), 2u);
  EXPECT_EQ(calls("batchModify"), 1u);
  for (const auto& q : server_.seen()) {
    if (!q.path.ends_with("batchModify")) continue;
    auto body = orvel_core::json::parse(q.body);
    ASSERT_TRUE(body && body->find("ids"));
    std::vector<std::string> sent;
    for (const auto& v : body->find("ids")->as_array()) sent.emplace_back(v.as_string());
    EXPECT_EQ(sent, (std::vector<std::string>{"o1", "o3", "o4", "o5"}));
  }
  for (const auto& id : ids) EXPECT_TRUE(labels(id).contains("STARRED")) << id;
  EXPECT_EQ(labels("o3"), (std::set<std::string>{"UNREAD", "STARRED"}));
}

// Starring and comparing a star name the account by id or name and the
// message bare or by entry id; the comparison reads the server's star
// through the account's Gmail client.
TEST_F(GmailWritesStandIn, StarAndCompareCheckTheAccountAndTheMessage) {
  namespace cmd = orvel_api::command;
  using orvel_api::answer::Answer;
  const std::string longest(512, 'k');
  Rig r(server_, ca_, {"k1", "k2", "k3", longest});
  server_.relabel_message("k2", {"STARRED"}, {});
  server_.delete_message("k3");
  const Outcome invalid = Outcome(orvel_core::Err(Fault(Fault::Invalid{})));
  const auto both = [](bool local, bool server) { return Outcome(Answer(Answer::GoogleStar{local, server})); };
  struct Case {
    std::string name;
    std::string account;
    std::string message;
    Outcome want;
  };
  const std::vector<Case> cases = {
      {"id, bare id", "acct7", "k2", both(false, true)},
      {"name, entry id", "Mail", "acct7:g:m:k2", both(false, true)},
      {"id, entry id, stars agree", "acct7", "acct7:g:m:k1", both(false, false)},
      {"name, bare id", "Mail", "k1", both(false, false)},
      {"the longest id", "acct7", longest, both(false, false)},
      {"one character longer", "acct7", longest + "k", invalid},
      {"an empty id", "acct7", "", invalid},
      {"the prefix alone", "acct7", "acct7:g:m:", invalid},
      {"a dot", "acct7", "k.1", invalid},
      {"another account's entry id", "acct7", "acct8:g:m:k1", invalid},
      {"no such account", "nobody", "k1", invalid},
      {"a message the profile lacks", "acct7", "k9", invalid},
      {"gone from the server", "acct7", "k3", Outcome(orvel_core::Err(Fault(Fault::Stale{})))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.run(cmd::Command(cmd::CompareGoogleStar{c.account, c.message})), c.want);
  }
  EXPECT_EQ(calls("/modify") + calls("batchModify"), 0u);

  // A star is queued, and while it waits neither command is taken.
  const Outcome queued = r.run(cmd::Command(cmd::StarGoogleMessage{"Mail", "k1"}));
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_TRUE(std::holds_alternative<Answer::Action>(queued->v));
  for (auto command : {cmd::Command(cmd::StarGoogleMessage{"acct7", "k2"}),
                       cmd::Command(cmd::CompareGoogleStar{"acct7", "k2"})}) {
    const Outcome got = r.run(std::move(command));
    ASSERT_FALSE(got);
    const auto* provider = std::get_if<Fault::Provider>(&got.error().v);
    ASSERT_NE(provider, nullptr) << got.error();
    EXPECT_EQ(std::string_view(provider->value.reason), "pendingMailActions");
    EXPECT_EQ(provider->value.status, std::nullopt);
  }
  r.settle();
  EXPECT_EQ(labels("k1"), (std::set<std::string>{"INBOX", "UNREAD", "STARRED"}));
  EXPECT_EQ(r.run(cmd::Command(cmd::CompareGoogleStar{"acct7", "k1"})), both(true, true));
  EXPECT_EQ(r.run(cmd::Command(cmd::StarGoogleMessage{"acct7", "acct7:g:m:k1"})), Outcome(Answer(Answer::NoChange{})));
}

// Label commands go to the server over the account's own Gmail client, and
// the profile keeps the labels the server lists; a refused call changes
// nothing on either side.
TEST_F(GmailWritesStandIn, LabelCommandsReachTheServerThroughTheAccountsClient) {
  namespace cmd = orvel_api::command;
  using orvel_api::answer::Answer;
  Rig r(server_, ca_, {"l1"});
  const auto named = [&](const std::string& label) {
    auto got = r.w().store.connection().query_optional<std::string>(
        "SELECT name FROM collections WHERE a='acct7' AND id=?1", label);
    EXPECT_TRUE(got);
    return got ? *got : std::nullopt;
  };
  const auto journal = [&] { return r.count("SELECT count(*) FROM label_undo"); };
  const auto retired = [&] { return r.count("SELECT count(*) FROM retired_google_label WHERE a='acct7'"); };

  const Outcome made = r.run(cmd::Command(cmd::CreateLabel{"Mail", " Projects "}));
  ASSERT_TRUE(made) << made.error();
  const auto* created = std::get_if<Answer::Label>(&made->v);
  ASSERT_NE(created, nullptr);
  ASSERT_TRUE(created->label.starts_with("acct7:g:l:"));
  const std::string id = created->label.substr(10);
  EXPECT_EQ(server_.labels(), (std::map<std::string, std::string>{{id, "Projects"}}));
  EXPECT_EQ(named(created->label), "Projects");
  std::size_t creates = 0;
  for (const auto& q : server_.seen()) creates += q.method == "POST" && q.path == "/gmail/v1/users/me/labels";
  EXPECT_EQ(creates, 1u);

  const Outcome renamed = r.run(cmd::Command(cmd::RenameLabel{"acct7", created->label, "Work"}));
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(server_.labels(), (std::map<std::string, std::string>{{id, "Work"}}));
  EXPECT_EQ(named(created->label), "Work");

  // A label made elsewhere is listed into the profile by the account's run.
  server_.add_label("Label_90", "Elsewhere");
  r.settle();
  EXPECT_EQ(named("acct7:g:l:Label_90"), "Elsewhere");
  EXPECT_EQ(named(created->label), "Work");

  // Refused by the server: the label stays and nothing is journaled.
  const std::int64_t journaled = journal();
  server_.fault({"DELETE /gmail/v1/users/me/labels/", stand_in::Fault::Kind::Answer,
                 {403, {}, stand_in::GmailStandIn::error_body(403, "forbidden", "PERMISSION_DENIED")}, 0});
  const Outcome refused = r.run(cmd::Command(cmd::DeleteLabel{"acct7", created->label}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<Fault::Provider>(refused.error().v)) << refused.error();
  EXPECT_EQ(server_.labels().size(), 2u);
  EXPECT_EQ(named(created->label), "Work");
  EXPECT_EQ(journal(), journaled);
  EXPECT_EQ(retired(), 0);

  const Outcome deleted = r.run(cmd::Command(cmd::DeleteLabel{"acct7", created->label}));
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(server_.labels(), (std::map<std::string, std::string>{{"Label_90", "Elsewhere"}}));
  EXPECT_EQ(retired(), 1);
  EXPECT_EQ(journal(), journaled + 1);
}

TEST(GmailWriteBatch, EachPatchFieldNamesItsLabel) {
  struct Case {
    std::string field;
    std::optional<std::string> label;  // none: refused
  };
  const std::vector<Case> cases = {
      {"unread", "a:g:l:UNREAD"},
      {"starred", "a:g:l:STARRED"},
      {"box:a:g:l:INBOX", "a:g:l:INBOX"},
      {"box:a:g:l:Label_7", "a:g:l:Label_7"},
      {"flagged", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    auto got = batch::label_of("a", c.field);
    if (c.label) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.label);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), Fault(Fault::Invalid{}));
    }
  }
}

orvel_api::mail::Job job(std::int64_t id, std::string state, std::vector<std::tuple<std::string, bool, bool>> patches) {
  orvel_api::mail::Job j;
  j.id = id;
  j.a = "a";
  j.entry = "a:g:m:m" + std::to_string(id);
  j.thread = "a:g:t:t1";
  j.state = std::move(state);
  j.patches = std::move(patches);
  return j;
}

std::vector<std::int64_t> ids(const std::vector<orvel_api::mail::Job>& jobs) {
  std::vector<std::int64_t> out;
  for (const auto& j : jobs) out.push_back(j.id);
  return out;
}

TEST(GmailWriteBatch, JobsAreSortedByWhatTheServerShows) {
  const std::string inbox = "box:a:g:l:INBOX";
  const std::string work = "box:a:g:l:Work";
  // Moves out of the inbox into Work: before (in, out), desired (out, in).
  const auto moving = [&](std::int64_t id, std::string state = "queued") {
    return job(id, std::move(state), {{inbox, true, false}, {work, false, true}});
  };
  struct Case {
    std::string name;
    std::set<std::string> in_inbox, in_work;  // message numbers
    std::optional<std::set<std::string>> changed;
    std::set<std::string> own;
    bool undo = false;
    std::string state = "queued";
    // The list the one job lands in: write, applied, satisfied or conflict.
    std::string list;
  };
  const std::vector<Case> cases = {
      {"as queued", {"1"}, {}, std::nullopt, {}, false, "queued", "write"},
      {"already done", {}, {"1"}, std::nullopt, {}, false, "queued", "satisfied"},
      {"an earlier attempt took effect", {}, {"1"}, std::nullopt, {}, false, "uncertain", "applied"},
      {"half moved elsewhere", {}, {}, std::nullopt, {}, false, "queued", "conflict"},
      {"changed elsewhere since the floor", {"1"}, {}, std::set<std::string>{"a:g:m:m1"}, {}, false, "queued",
       "conflict"},
      {"changed by this computer's own write", {"1"}, {}, std::set<std::string>{"a:g:m:m1"}, {"a:g:m:m1"}, false,
       "queued", "write"},
      {"an undo whose message moved, though already as wanted", {}, {"1"}, std::nullopt, {}, true, "queued",
       "conflict"},
      {"an undo as queued", {"1"}, {}, std::nullopt, {}, true, "queued", "write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::set<std::string>> members;
    for (const auto& n : c.in_inbox) members[inbox].insert("a:g:m:m" + n);
    for (const auto& n : c.in_work) members[work].insert("a:g:m:m" + n);
    const batch::Sorted sorted = batch::sort_jobs({moving(1, c.state)}, members, c.changed, c.own, c.undo);
    const std::map<std::string, const std::vector<orvel_api::mail::Job>*> lists = {
        {"write", &sorted.to_write},
        {"applied", &sorted.already_applied},
        {"satisfied", &sorted.satisfied},
        {"conflict", &sorted.conflicts}};
    for (const auto& [name, list] : lists) EXPECT_EQ(ids(*list).size(), name == c.list ? 1u : 0u) << name;
  }

  // Each list keeps job order.
  std::map<std::string, std::set<std::string>> members = {{inbox, {"a:g:m:m1", "a:g:m:m3"}},
                                                          {work, {"a:g:m:m2", "a:g:m:m4"}}};
  const batch::Sorted sorted = batch::sort_jobs({moving(1), moving(2), moving(3), moving(4)}, members, std::nullopt, {}, false);
  EXPECT_EQ(ids(sorted.to_write), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(ids(sorted.satisfied), (std::vector<std::int64_t>{2, 4}));
}

}  // namespace gmail_batch_stand_in_test
}  // namespace orvel_engine::worker
