// The agent-server commands on a real profile with credential files and a
// stand-in for the server's models request: connecting by address or by
// registration, superseded attempts, disconnecting, the model choice and
// the features answered without the server.

#include <gtest/gtest.h>

#include <fstream>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/oneshot.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_engine/worker/agents/agent_link.hpp"
#include "orvel_engine/worker/agents/morvane.hpp"
#include "orvel_engine/worker/agents/morvane_http.hpp"
#include "orvel_engine/worker/agents/morvane_stand_in_testing.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_engine::worker {
namespace agent_commands_test {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
namespace task = orvel_core::task;
using orvel_api::answer::Answer;
using orvel_api::answer::MorvaneModel;
using orvel_api::answer::MorvaneProblem;
using orvel_core::Err;
using orvel_core::SecretText;

constexpr std::string_view kPassword = "M0rv4ne-Passw0rd-5e1d";

// What the stand-in server answers and what it was asked.
struct Server {
  orvel_core::Result<std::vector<MorvaneModel>, morvane::Failed> answer =
      std::vector<MorvaneModel>{{"morvane", "big-model", "Big"}, {"other", "small", "small"}};
  std::vector<std::string> addresses;
  std::vector<std::string> passwords;
};

struct Rig : testing::AccountRig {
  Rig() : AccountRig(true, {&orvel_store::schema::Steps::init_credentials}) {
    w().agents().link().registrations = rig.folder() / "state";
    auto seen = server;
    w().agents().link().models = [seen](morvane::Client client)
        -> asio::awaitable<orvel_core::Result<std::vector<MorvaneModel>, morvane::Failed>> {
      seen->addresses.push_back(client.address);
      seen->passwords.emplace_back(client.password.expose());
      co_return seen->answer;
    };
  }
  orvel_api::answer::Morvane state(const Outcome& got) {
    EXPECT_TRUE(got);
    if (!got) return {};
    auto* m = std::get_if<Answer::Morvane>(&got->v);
    EXPECT_TRUE(m);
    return m ? m->value : orvel_api::answer::Morvane{};
  }
  Outcome connect(std::optional<std::string> address, std::optional<std::string_view> password) {
    std::optional<SecretText> secret;
    if (password) secret.emplace(*password);
    return run(cmd::Command(cmd::ConnectMorvane{std::move(address), std::move(secret)}));
  }
  void registration(const std::string& url) {
    std::filesystem::create_directories(rig.folder() / "state");
    std::ofstream(rig.folder() / "state" / "service.json")
        << R"({"url":")" << url << R"(","password":"reg-pw"})";
  }
  std::string password_kept() {
    auto got = morvane::read_password(w().profile, false);
    return got ? std::string(got->expose()) : "";
  }

  std::shared_ptr<Server> server = std::make_shared<Server>();
};

TEST(AgentCommands, ConnectingByAddressKeepsTheServerItsModelsAndPassword) {
  Rig r;
  const auto s = r.state(r.connect("  http://127.0.0.1:4096/  ", kPassword));
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.address, "http://127.0.0.1:4096");
  EXPECT_EQ(s.models.size(), 2u);
  // Without the preferred model offered, the first one is chosen.
  EXPECT_EQ(s.model, (MorvaneModel{"morvane", "big-model", "Big"}));
  EXPECT_FALSE(s.problem);
  EXPECT_EQ(r.server->addresses, std::vector<std::string>{"http://127.0.0.1:4096"});
  EXPECT_EQ(r.password_kept(), kPassword);
  EXPECT_EQ(r.count("SELECT active FROM morvane"), 1);
  EXPECT_EQ(r.count("SELECT count(*) FROM morvane WHERE models='morvane\tbig-model\tBig\nother\tsmall\tsmall'"), 1);
  // The status reads the same from the row.
  EXPECT_EQ(r.state(r.run(cmd::Command(cmd::MorvaneStatus{}))), s);
}

TEST(AgentCommands, ConnectFailuresTellWhatStandsInTheWay) {
  struct Case {
    const char* name;
    std::optional<std::string> address;
    std::optional<std::string_view> password;
    orvel_core::Result<std::vector<MorvaneModel>, morvane::Failed> answer;
    bool registered;
    std::optional<MorvaneProblem> problem;
    bool absent;  // without a stored address: whether no registration is found now
    int asked;
  };
  const std::vector<MorvaneModel> none;
  const std::vector<Case> cases = {
      {"a refused address", "http://192.168.1.5:4096", kPassword, none, false, MorvaneProblem::Address, true, 0},
      {"a user name", "http://me@127.0.0.1", kPassword, none, false, MorvaneProblem::Address, true, 0},
      {"no password", "http://127.0.0.1:4096", std::nullopt, none, false, MorvaneProblem::Password, true, 0},
      {"an empty password", "http://127.0.0.1:4096", "", none, false, MorvaneProblem::Password, true, 0},
      {"a refused password", "http://127.0.0.1:4096", kPassword, Err(morvane::Failed::Password), false,
       MorvaneProblem::Password, true, 1},
      {"unreachable", "http://127.0.0.1:4096", kPassword, Err(morvane::Failed::Unreachable), false,
       MorvaneProblem::Address, true, 1},
      {"no server running", std::nullopt, std::nullopt, none, false, std::nullopt, true, 0},
      {"not a Morvane server", std::nullopt, std::nullopt, Err(morvane::Failed::BadAnswer), true,
       MorvaneProblem::Address, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.server->answer = c.answer;
    if (c.registered) r.registration("http://127.0.0.1:5000/");
    const auto s = r.state(r.connect(c.address, c.password));
    EXPECT_FALSE(s.on);
    EXPECT_EQ(s.problem, c.problem);
    EXPECT_EQ(s.absent, c.absent);
    EXPECT_EQ(static_cast<int>(r.server->addresses.size()), c.asked);
    EXPECT_EQ(r.password_kept(), "");
  }
}

TEST(AgentCommands, ARefusedAddressLeavesAConnectionOn) {
  Rig r;
  r.registration("http://127.0.0.1:5000");
  ASSERT_TRUE(r.state(r.connect(std::nullopt, "ignored")).on);
  // The registered server's own password is used; a discovered server's is never kept.
  EXPECT_EQ(r.server->passwords, std::vector<std::string>{"reg-pw"});
  EXPECT_EQ(r.password_kept(), "");
  const auto s = r.state(r.connect("http://192.168.1.5", kPassword));
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.problem, MorvaneProblem::Address);
  EXPECT_EQ(r.server->addresses.size(), 1u);
}

TEST(AgentCommands, OnlyTheNewestConnectIsApplied) {
  Rig r;
  std::optional<task::OneshotReceiver<Outcome>> first_rx;
  auto [tx1, rx1] = task::oneshot<Outcome>();
  auto [tx2, rx2] = task::oneshot<Outcome>();
  const std::uint64_t first = r.w().ask(std::move(tx1));
  const std::uint64_t second = r.w().ask(std::move(tx2));
  EXPECT_FALSE(r.start(cmd::Command(cmd::ConnectMorvane{"http://127.0.0.1:1", SecretText("one")}), first));
  EXPECT_FALSE(r.start(cmd::Command(cmd::ConnectMorvane{"http://127.0.0.1:2", SecretText("two")}), second));
  r.drain();
  auto a = rx1.try_take();
  auto b = rx2.try_take();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, Outcome(Err(Fault(Fault::Stale{}))));
  EXPECT_EQ(r.state(*b).address, "http://127.0.0.1:2");
  EXPECT_EQ(r.password_kept(), "two");
}

TEST(AgentCommands, DisconnectingForgetsTheServerAndTheVerdicts) {
  Rig r;
  ASSERT_TRUE(r.state(r.connect("http://127.0.0.1:4096", kPassword)).on);
  ASSERT_TRUE(r.rig.sql("INSERT INTO mail_verdict VALUES('a','e',1,'k',0.5,'m',1);"
                        "INSERT INTO mail_verdict_held VALUES('a','e');"));
  r.rig.changes();
  const auto s = r.state(r.run(cmd::Command(cmd::DisconnectMorvane{})));
  EXPECT_FALSE(s.on);
  EXPECT_FALSE(s.address);
  EXPECT_FALSE(s.model);
  EXPECT_TRUE(s.models.empty());
  EXPECT_EQ(r.password_kept(), "");
  EXPECT_EQ(r.count("SELECT count(*) FROM mail_verdict") + r.count("SELECT count(*) FROM mail_verdict_held"), 0);
  EXPECT_EQ(r.count("SELECT active FROM morvane"), 0);
  r.w().flush_change();
  EXPECT_EQ(r.rig.changes().size(), 1u);
  // Off, no model can be chosen.
  EXPECT_EQ(r.run(cmd::Command(cmd::SetMorvaneModel{"other", "small"})), Outcome(Err(Fault(Fault::Stale{}))));
}

TEST(AgentCommands, AModelIsChosenOnlyAmongThoseOffered) {
  struct Case {
    const char* name;
    std::string provider;
    std::string id;
    bool chosen;
  };
  const std::vector<Case> cases = {
      {"offered", "other", "small", true},
      {"id in other case", "other", "SMALL", false},
      {"another provider", "morvane", "small", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_TRUE(r.state(r.connect("http://127.0.0.1:4096", kPassword)).on);
    const Outcome got = r.run(cmd::Command(cmd::SetMorvaneModel{c.provider, c.id}));
    if (c.chosen) {
      EXPECT_EQ(r.state(got).model, (MorvaneModel{"other", "small", "small"}));
      EXPECT_EQ(r.count("SELECT count(*) FROM morvane WHERE model='other\tsmall\tsmall'"), 1);
    } else {
      EXPECT_EQ(got, Outcome(Err(Fault(Fault::Invalid{}))));
      EXPECT_EQ(r.count("SELECT count(*) FROM morvane WHERE model='morvane\tbig-model\tBig'"), 1);
    }
  }
}

TEST(AgentCommands, AStoredChoiceStaysWhileOfferedElseThePreferredModel) {
  struct Case {
    const char* name;
    std::vector<MorvaneModel> offered;
    MorvaneModel want;
  };
  const std::vector<Case> cases = {
      {"still offered", {{"a", "x", "X"}, {"other", "small", "renamed"}}, {"other", "small", "small"}},
      {"gone, the preferred one offered",
       {{"a", "x", "X"}, {"morvane", std::string(morvane::kPreferredModel), "Quick"}},
       {"morvane", std::string(morvane::kPreferredModel), "Quick"}},
      {"gone, the first one", {{"a", "x", "X"}, {"b", "y", "Y"}}, {"a", "x", "X"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_TRUE(r.state(r.connect("http://127.0.0.1:4096", kPassword)).on);
    ASSERT_TRUE(r.run(cmd::Command(cmd::SetMorvaneModel{"other", "small"})));
    r.server->answer = c.offered;
    EXPECT_EQ(r.state(r.connect("http://127.0.0.1:4096", kPassword)).model, c.want);
  }
}

TEST(AgentCommands, WithTheServerOffTheFeaturesAnswerWithoutIt) {
  Rig r;
  using orvel_api::answer::WriteProblem;
  EXPECT_EQ(r.run(cmd::Command(cmd::WriteDraft{"a", std::nullopt, std::nullopt, {}, "Hi", std::nullopt, ""})),
            Outcome(Answer(Answer::Written{orvel_api::answer::Written{"", WriteProblem::Off, std::nullopt}})));
  EXPECT_EQ(r.run(cmd::Command(cmd::SuggestReplies{"a", "c"})),
            Outcome(Answer(Answer::Suggested{orvel_api::answer::Suggested{"", {}}})));
  EXPECT_EQ(r.run(cmd::Command(cmd::Know{orvel_api::know::Know(orvel_api::know::Know::Interpret{"  from anna  "})})),
            Outcome(Answer(Answer::Know{orvel_api::know::KnowAnswer(
                orvel_api::know::KnowAnswer::Interpreted{"from anna", std::nullopt, false})})));
  orvel_api::know::Asked asked;
  asked.question = "when?";
  asked.can_write = true;
  const Outcome written =
      r.run(cmd::Command(cmd::Know{orvel_api::know::Know(orvel_api::know::Know::Write{asked})}));
  asked.can_write = false;
  EXPECT_EQ(written, Outcome(Answer(Answer::Know{
                         orvel_api::know::KnowAnswer(orvel_api::know::KnowAnswer::Asked{asked})})));
}

TEST(AgentCommands, AServerThatIsOnButUnreachableSuggestsNoReplies) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // the message the answer names
  };
  const std::vector<Case> cases = {
      {"a question to the person", "Are you free on Friday?", "m1"},
      {"nothing to answer", "See you on Friday.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.registration("http://127.0.0.1:5000");
    ASSERT_TRUE(r.state(r.connect(std::nullopt, std::nullopt)).on);
    // The registered server has gone away, and no client of it is left.
    std::filesystem::remove(r.rig.folder() / "state" / "service.json");
    r.w().agents().link().client.reset();
    // The engine's start makes the signal table the reply test reads.
    ASSERT_TRUE(r.w().store.schema_steps().init_submissions());
    ASSERT_TRUE(r.rig.sql(
        "INSERT INTO accounts VALUES('acct','Account','imap','Me','me@example.com',0.5,'folders',1);"
        "INSERT INTO collections VALUES('acct','acct:inbox','INBOX','inbox');"
        "INSERT INTO conversations VALUES('acct','c','Friday',1765000000000,'People',0);"
        "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
        "VALUES('acct','m1','c','Ann','ann@example.com',1765000000000,'',1,0);"
        "INSERT INTO memberships VALUES('acct','m1','acct:inbox');"
        "INSERT INTO recipients VALUES('acct','m1','to',0,'Me','me@example.com');"
        "INSERT INTO parts(a,entry,id,mime,filename,size,downloadable,readable) "
        "VALUES('acct','m1','1','text/plain',NULL,1,1,'" + c.text + "')"));
    const Outcome got = r.run(cmd::Command(cmd::SuggestReplies{"acct", "c"}));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, Answer(Answer::Suggested{orvel_api::answer::Suggested{c.message, {}}}));
    EXPECT_EQ(r.server->addresses.size(), 1u) << "only the connect asked the server";
  }
}

TEST(AgentCommands, ARemoteAskerCannotTouchTheConnection) {
  Rig r;
  const std::vector<cmd::Command> commands = {
      cmd::Command(cmd::ConnectMorvane{"http://127.0.0.1:4096", SecretText(kPassword)}),
      cmd::Command(cmd::DisconnectMorvane{}),
      cmd::Command(cmd::MorvaneStatus{}),
      cmd::Command(cmd::SetMorvaneModel{"other", "small"}),
  };
  for (const auto& c : commands) EXPECT_EQ(r.run(c, api::Asker::Remote), Outcome(Err(Fault(Fault::Invalid{}))));
  EXPECT_TRUE(r.server->addresses.empty());
  EXPECT_EQ(r.password_kept(), "");
}

TEST(AgentCommands, ThePasswordIsInNoAnswerAndNoLogLine) {
  Rig r;
  r.server->answer = Err(morvane::Failed::Password);
  std::vector<Outcome> outcomes = {r.connect("http://127.0.0.1:4096", kPassword),
                                   r.connect("http://me@127.0.0.1", kPassword)};
  r.server->answer = std::vector<MorvaneModel>{{"p", "m", "M"}};
  outcomes.push_back(r.connect("http://127.0.0.1:4096", kPassword));
  outcomes.push_back(r.run(cmd::Command(cmd::DisconnectMorvane{})));
  for (const auto& got : outcomes) {
    ASSERT_TRUE(got);
    auto text = orvel_api::answer::to_text(*got);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find(kPassword), std::string::npos);
  }
  for (const auto& line : log::recent_log()) EXPECT_EQ(line.detail.find(kPassword), std::string::npos);
}

}  // namespace agent_commands_test
}  // namespace orvel_engine::worker

// Connecting to the loopback stand-in of the agent server
// (tests/servers/morvane.py, its own process) through the real HTTP client.
namespace orvel_engine::worker {
namespace morvane_connect_test {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::answer::MorvaneModel;
using orvel_api::answer::MorvaneProblem;
using orvel_core::SecretText;

constexpr std::string_view kPassword = "Re4l-Cl13nt-Passw0rd";

struct Rig : testing::AccountRig {
  Rig() : AccountRig(true, {&orvel_store::schema::Steps::init_credentials}) {
    EXPECT_TRUE(server.ok()) << morvane_testing::read_all(server.folder() / "log");
    w().agents().link().registrations = server.registrations();
    morvane::install_http(w().agents().link());
  }
  orvel_api::answer::Morvane connect(std::optional<std::string> address, std::optional<std::string_view> password) {
    std::optional<SecretText> secret;
    if (password) secret.emplace(*password);
    auto got = run(cmd::Command(cmd::ConnectMorvane{std::move(address), std::move(secret)}));
    EXPECT_TRUE(got);
    if (!got) return {};
    auto* m = std::get_if<Answer::Morvane>(&got->v);
    EXPECT_TRUE(m);
    return m ? m->value : orvel_api::answer::Morvane{};
  }
  std::string password_kept() {
    auto got = morvane::read_password(w().profile, false);
    return got ? std::string(got->expose()) : "";
  }

  morvane_testing::StandIn server{kPassword};
};

TEST(MorvaneConnect, TheRegisteredServerIsFoundAndItsModelChosen) {
  Rig r;
  r.server.script(R"({"models":[{"id":"first","provider":"other"},)"
                  R"({"id":"morvane-quick","providerID":"morvane","name":"Quick"}]})");
  const auto s = r.connect(std::nullopt, std::nullopt);
  EXPECT_TRUE(s.on);
  EXPECT_FALSE(s.absent);
  EXPECT_EQ(s.problem, std::nullopt);
  EXPECT_EQ(s.address, std::nullopt);
  EXPECT_EQ(s.model, (MorvaneModel{"morvane", "morvane-quick", "Quick"}));
  EXPECT_EQ(s.models.size(), 2u);
  // A discovered server's password is read from its registration, never kept.
  EXPECT_EQ(r.password_kept(), "");
  EXPECT_TRUE(r.w().agents().ensure_client());
  const auto seen = r.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find(R"("auth": true)"), std::string::npos) << seen[0];
  EXPECT_EQ(orvel_core::json::to_text(s).find(kPassword), std::string::npos);
}

TEST(MorvaneConnect, AnAddressWithItsPasswordIsKept) {
  Rig r;
  const auto s = r.connect(r.server.base() + "/", kPassword);
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.address, r.server.base());
  EXPECT_EQ(s.model, (MorvaneModel{"morvane", "morvane-quick", "Quick"}));
  EXPECT_EQ(r.password_kept(), kPassword);
}

TEST(MorvaneConnect, WhatAFailedConnectLeaves) {
  struct Case {
    std::string name;
    std::string script;
    std::string password;
    std::optional<MorvaneProblem> problem;
  };
  const std::vector<Case> cases = {
      {"a wrong password", "{}", "not-the-password", MorvaneProblem::Password},
      {"malformed JSON", R"({"behave":{"models":{"malformed":true}}})", std::string(kPassword),
       MorvaneProblem::Address},
      {"a refusal", R"({"behave":{"models":{"refuse":60}}})", std::string(kPassword), MorvaneProblem::Address},
      {"a dropped connection", R"({"behave":{"models":{"drop":true}}})", std::string(kPassword),
       MorvaneProblem::Address},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_TRUE(r.connect(std::nullopt, std::nullopt).on);
    r.server.script(c.script);
    const auto s = r.connect(r.server.base(), c.password);
    EXPECT_FALSE(s.on);
    EXPECT_EQ(s.problem, c.problem);
    EXPECT_FALSE(r.w().agents().link().client);
    EXPECT_EQ(r.password_kept(), "");
  }
}

}  // namespace morvane_connect_test
}  // namespace orvel_engine::worker
