// The join plan: listing this computer's accounts, comparing them with the
// other computer's, the check for unsent work and the acceptance of the
// person's choices; the engine's side first scripted behind a real hub, then
// a real engine on a temporary profile.

#include "orvel_server/mesh/join/plan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvel_api/command/kinds.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/mesh/handle.hpp"
#include "orvel_platform/secrets.hpp"
#include "orvel_server/http/served.hpp"
#include "orvel_server/http/served_testing.hpp"
#include "orvel_server/hub/hub.hpp"
#include "orvel_server/hub/hub_testing.hpp"
#include "orvel_server/mesh/join/local.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/store.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::mesh::join {
namespace {

using namespace std::chrono_literals;
using orvel_api::answer::Answer;
using orvel_api::command::Command;
using orvel_api::fault::Fault;
using orvel_api::mesh::PlanAction;
using orvel_api::mesh::PlanProblem;
using hub::AnswerResult;
using hub::testing::Rig;

PlanLine line(std::string account, PlanAction action, std::optional<PlanProblem> problem,
              std::optional<std::string> there = std::nullopt) {
  return PlanLine{std::move(account), "me@example.org", action, problem, std::move(there)};
}

TEST(JoinPlan, ComparesOursWithTheirs) {
  const Account mine{"a1", "imap", "me@example.org", "imap:mail.example.org:993:me", std::nullopt};
  Account theirs_work = mine;
  theirs_work.id = "w7";
  theirs_work.name = "Work";
  Account other_box = mine;
  other_box.mailbox = "imap:mail.example.org:993:other";
  Account no_box = mine;
  no_box.mailbox.clear();
  Account no_box_there = theirs_work;
  no_box_there.mailbox.clear();
  struct Case {
    const char* name;
    std::vector<Account> ours;
    std::vector<Account> theirs;
    std::vector<PlanLine> want;
  };
  const std::vector<Case> cases = {
      {"one mailbox under two ids: our id, their name", {mine}, {theirs_work},
       {line("a1", PlanAction::Same, PlanProblem::OtherName, "Work")}},
      {"one mailbox under one id", {mine}, {mine}, {line("a1", PlanAction::Same, std::nullopt, "a1")}},
      {"one id for two mailboxes", {mine}, {other_box},
       {line("a1", PlanAction::CopyHere, PlanProblem::NameTaken, "a1"),
        line("a1", PlanAction::CopyThere, PlanProblem::NameTaken)}},
      {"empty mailboxes are never the same", {no_box}, {no_box_there},
       {line("w7", PlanAction::CopyHere, std::nullopt, "Work"), line("a1", PlanAction::CopyThere, std::nullopt)}},
      {"nothing here", {}, {theirs_work, mine},
       {line("w7", PlanAction::CopyHere, std::nullopt, "Work"), line("a1", PlanAction::CopyHere, std::nullopt, "a1")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compare(c.ours, c.theirs), c.want);
  }
}

TEST(JoinPlan, Acceptance) {
  const auto other = line("a1", PlanAction::Same, PlanProblem::OtherName, "Work");
  const auto unsent_line = line("a2", PlanAction::Same, PlanProblem::UnsentWork, "Home");
  const auto same = line("a3", PlanAction::Same, std::nullopt, "a3");
  const auto copy = line("a4", PlanAction::CopyHere, std::nullopt, "a4");
  const auto taken = line("a5", PlanAction::CopyThere, PlanProblem::NameTaken);
  const Refusal problem{"problem", 409};
  struct Case {
    const char* name;
    std::vector<PlanLine> lines;
    std::vector<std::string> use_theirs;
    std::optional<Refusal> want;
  };
  const std::vector<Case> cases = {
      {"an empty plan", {}, {}, std::nullopt},
      {"no problems", {same, copy}, {}, std::nullopt},
      {"another name given up", {same, other}, {"a1"}, std::nullopt},
      {"another name kept", {same, other}, {}, problem},
      {"a name taken", {copy, taken}, {}, problem},
      {"a name taken, whatever is given up", {other, taken}, {"a1", "a5"}, problem},
      {"unsent work given up", {unsent_line}, {"a2"}, Refusal{"unsent_work", 409}},
      {"unsent work kept", {unsent_line}, {}, problem},
      {"giving up an account without another name", {same}, {"a3"}, problem},
      {"giving up an account of no line", {other}, {"a1", "zz"}, problem},
      {"giving up anything of an empty plan", {}, {"a1"}, problem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(accept(c.lines, c.use_theirs), c.want);
  }
}

// What the scripted engine answers to one command.
using Engine = std::function<AnswerResult(const Command&)>;

// A served state whose hub runs a scripted engine.
struct Scripted {
  explicit Scripted(std::optional<orvel_engine::mesh::MeshHandle> mesh = std::nullopt) : rig(std::move(mesh)) {
    front.served->hub = std::make_shared<hub::Hub>(*rig.hub);
  }

  // Runs `body` while the engine answers each command it is handed with
  // `engine`; the kinds of the commands handed, in order, go to `kinds`.
  template <class T>
  T run(boost::asio::awaitable<T> body, const Engine& engine, std::vector<std::string>* kinds = nullptr) {
    auto task = rig.rt->spawn(std::move(body));
    std::size_t handed = 0;
    while (!task.is_finished()) {
      const auto s = rig.submissions();
      if (s.size() == handed) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (kinds) kinds->emplace_back(orvel_api::command::row_of(s[handed].command).name);
      rig.answer(s[handed].id, engine(s[handed].command));
      ++handed;
    }
    auto joined = task.blocking_join();
    EXPECT_TRUE(joined);
    return std::move(*joined);
  }

  Rig rig;
  http::testing::ServedRig front;
};

orvel_api::accounts::Account directory_account(std::string id, std::string kind, std::optional<std::string> address,
                                               std::string name, std::uint64_t pending = 0) {
  orvel_api::accounts::Account a;
  a.info.id = std::move(id);
  a.info.kind = std::move(kind);
  a.info.address = std::move(address);
  a.info.name = std::move(name);
  a.pending_changes = pending;
  return a;
}

AnswerResult directory(std::vector<orvel_api::accounts::Account> accounts) {
  orvel_api::accounts::DirectoryPage page;
  page.accounts = std::move(accounts);
  return Answer(Answer::Directory{std::move(page)});
}

AnswerResult failed() { return orvel_core::Err(Fault(Fault::Invalid{})); }

TEST(JoinPlan, ListsOwnAccounts) {
  auto told = std::make_shared<orvel_engine::mesh::Told>();
  told->set_mailbox("work", std::string("imap:mail.example.org:993:me"));
  told->set_mailbox("gone", std::string("imap:mail.example.org:993:gone"));
  Scripted s(orvel_engine::mesh::MeshHandle(told, std::nullopt));
  const auto page = directory({
      directory_account("work", "imap", "me@example.org", " Work\x01 "),
      directory_account("demo", "synthetic", "demo@example.org", "Demo"),
      directory_account("bare", "imap", std::nullopt, "Bare"),
      directory_account("blank", "imap", "  \t", "Blank"),
      directory_account("home", "google", " home@example.org ", ""),
  });
  std::vector<std::string> kinds;
  const auto listed = s.run(own_accounts(*s.front.served), [&](const Command&) { return page; }, &kinds);
  EXPECT_EQ(kinds, std::vector<std::string>{"Directory"});
  EXPECT_EQ(listed, (std::vector<Account>{{"work", "imap", "me@example.org", "imap:mail.example.org:993:me", "Work"},
                                          {"home", "google", " home@example.org ", "", "Computer"}}));

  // The engine cannot tell: nothing is listed.
  for (const AnswerResult& answer : {failed(), AnswerResult(Answer(Answer::NoChange{}))}) {
    EXPECT_TRUE(s.run(own_accounts(*s.front.served), [&](const Command&) { return answer; }).empty());
  }
  // Without the engine's mesh handle every mailbox is empty.
  Scripted bare;
  const auto unmapped = bare.run(own_accounts(*bare.front.served), [&](const Command&) { return page; });
  ASSERT_EQ(unmapped.size(), 2u);
  EXPECT_EQ(unmapped[0].mailbox, "");
}

TEST(JoinPlan, UnsentWork) {
  orvel_api::mail::Outgoing held;
  held.account = "work";
  held.state = "held";
  std::vector<orvel_api::mail::Outgoing> finished(3, held);
  finished[0].state = "accepted";
  finished[1].state = "canceled";
  finished[2].state = "rejected";
  const auto none = AnswerResult(Answer(Answer::DraftIds{{}}));
  const auto quiet = AnswerResult(Answer(Answer::OutgoingList{finished}));
  const auto listed = directory({directory_account("other", "imap", "o@example.org", "O", 3),
                                 directory_account("work", "imap", "me@example.org", "Work")});
  struct Case {
    const char* name;
    AnswerResult drafts, outgoing, directory;
    bool unsent;
    std::vector<std::string> asked;
  };
  const std::vector<std::string> all = {"ListDrafts", "ListOutgoing", "Directory"};
  const std::vector<Case> cases = {
      {"nothing on its way", none, quiet, listed, false, all},
      {"one draft", AnswerResult(Answer(Answer::DraftIds{{"d1"}})), quiet, listed, true, {"ListDrafts"}},
      {"drafts not told", failed(), quiet, listed, true, {"ListDrafts"}},
      {"drafts answered with another kind", AnswerResult(Answer(Answer::OutgoingList{})), quiet, listed, true,
       {"ListDrafts"}},
      {"a message held for undo", none, AnswerResult(Answer(Answer::OutgoingList{{held, finished[0]}})), listed,
       true, {"ListDrafts", "ListOutgoing"}},
      {"outgoing not told", none, failed(), listed, true, {"ListDrafts", "ListOutgoing"}},
      {"changes not yet written", none, quiet,
       directory({directory_account("work", "imap", "me@example.org", "Work", 2)}), true, all},
      {"the account no longer listed", none, quiet, directory({directory_account("other", "imap", "o", "O")}), true,
       all},
      {"the directory not told", none, quiet, failed(), true, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    std::vector<Command> commands;
    std::vector<std::string> kinds;
    const Engine engine = [&](const Command& command) {
      commands.push_back(command);
      const auto kind = orvel_api::command::row_of(command).name;
      return kind == "ListDrafts" ? c.drafts : kind == "ListOutgoing" ? c.outgoing : c.directory;
    };
    const std::string account = "work";
    EXPECT_EQ(s.run(unsent(*s.front.served, account), engine, &kinds), c.unsent);
    EXPECT_EQ(kinds, c.asked);
    // The lists asked for are the account's.
    EXPECT_EQ(commands.front(), hub::testing::command(R"({"ListDrafts":"work"})"));
    if (commands.size() > 1) {
      EXPECT_EQ(commands[1], hub::testing::command(R"({"ListOutgoing":"work"})"));
    }
  }
}

TEST(JoinPlan, PlanMarksUnsentWorkAndTheJoinRefusesIt) {
  const Account mail{"a1", "imap", "me@example.org", "imap:h:993:me", std::nullopt};
  const Account work{"w1", "imap", "w@example.org", "imap:h:993:w", std::nullopt};
  Account mail_there = mail;
  mail_there.id = "m9";
  mail_there.name = "Mail";
  Account work_there = work;
  work_there.id = "w9";
  Scripted s;
  // a1 has a draft; w1 has nothing on its way.
  const Engine engine = [&](const Command& command) -> AnswerResult {
    const auto kind = orvel_api::command::row_of(command).name;
    if (kind == "ListDrafts")
      return Answer(Answer::DraftIds{command == hub::testing::command(R"({"ListDrafts":"a1"})")
                                         ? std::vector<std::string>{"d1"}
                                         : std::vector<std::string>{}});
    if (kind == "ListOutgoing") return Answer(Answer::OutgoingList{});
    return directory({directory_account("w1", "imap", "w@example.org", "W")});
  };
  std::vector<Account> ours{mail, work}, theirs{mail_there, work_there};
  std::vector<std::string> kinds;
  const auto lines = s.run(plan(*s.front.served, ours, theirs), engine, &kinds);
  EXPECT_EQ(lines, (std::vector<PlanLine>{
                       PlanLine{"a1", "me@example.org", PlanAction::Same, PlanProblem::UnsentWork, "Mail"},
                       PlanLine{"w1", "w@example.org", PlanAction::Same, PlanProblem::OtherName, "w9"}}));
  EXPECT_EQ(kinds, (std::vector<std::string>{"ListDrafts", "ListDrafts", "ListOutgoing", "Directory"}));
  EXPECT_EQ(accept(lines, std::vector<std::string>{"a1", "w1"}), (Refusal{"unsent_work", 409}));
  EXPECT_EQ(accept(lines, std::vector<std::string>{"w1"}), (Refusal{"problem", 409}));
}

TEST(JoinPlan, LocalWithoutAHub) {
  Scripted s;
  ASSERT_TRUE(s.rig.rt->block_on(s.rig.hub->stop(5s)));
  const Command directory_command(orvel_api::command::Directory{});
  auto stopped = s.rig.rt->block_on(local(*s.front.served, directory_command));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), Fault(Fault::Closed{}));
  s.front.served->hub.reset();
  auto none = s.rig.rt->block_on(local(*s.front.served, directory_command));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), Fault(Fault::Closed{}));
}

// A real engine on a profile of three IMAP accounts, one of them without an
// address and one with a draft, that stays offline.
TEST(JoinPlan, OverTheRealEngine) {
  orvel_testing::TempDir dir;
  {
    auto store = orvel_store::Store::create(dir.path(), std::nullopt, false);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->schema_steps().init_submissions());
    auto added = store->connection().batch(
        "INSERT INTO accounts(id,name,kind,identity_name,endpoint,hue,filing,archivable) VALUES"
        " ('work','Work','imap','Me','me@example.org',0,'folders',1),"
        " ('home','  ','imap','Me','home@example.org',0,'folders',1),"
        " ('bare','Bare','imap','Me',NULL,0,'folders',1);"
        "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) VALUES"
        " ('work','127.0.0.1',1,'tls','me',NULL,'cred-1',0,''),"
        " ('home','127.0.0.1',1,'tls','home',NULL,'cred-2',0,''),"
        " ('bare','127.0.0.1',1,'tls','bare',NULL,'cred-3',0,'');"
        "INSERT INTO compose_draft(id,a,revision,data) VALUES('d1','home',1,'{}');");
    ASSERT_TRUE(added) << added.error().message();
  }
  auto rt = std::move(orvel_core::task::Runtime::build({.worker_threads = 2, .thread_name = "join-test"})).value();
  orvel_engine::api::Options options;
  options.profile = dir.path();
  options.this_is_the_profile = true;
  options.network = orvel_api::accounts::NetworkPath::Offline;
  auto started = hub::Hub::start(std::move(options), rt->executor());
  ASSERT_TRUE(started);
  http::testing::ServedRig front;
  front.served->hub = std::make_shared<hub::Hub>(std::move(*started));
  const http::Served& served = *front.served;

  // No mesh was joined, so the engine knows no mailbox behind any account.
  const auto ours = rt->block_on(own_accounts(served));
  EXPECT_EQ(ours, (std::vector<Account>{{"work", "imap", "me@example.org", "", "Work"},
                                        {"home", "imap", "home@example.org", "", "Computer"}}));
  for (const auto& [account, want] : std::vector<std::pair<std::string, bool>>{
           {"work", false}, {"home", true}, {"nobody", true}}) {
    SCOPED_TRACE(account);
    EXPECT_EQ(rt->block_on(unsent(served, account)), want);
  }
  EXPECT_TRUE(rt->block_on(front.served->hub->stop(20s)));
  front.served->hub.reset();
}

}  // namespace
}  // namespace orvel_server::mesh::join
