// The unsubscribe agent through a stand-in for the agent server's session
// routes: the verdict line, the session exchanges and their order, refused
// pages, the runs kept from overlapping, and the command answered once.

#include "orvel_engine/worker/agents/agent_link.hpp"
#include "orvel_engine/worker/agents/unsubscribe_agent.hpp"

#include <gtest/gtest.h>

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"
#include "orvel_engine/worker/agents/agent_testing.hpp"
#include "orvel_engine/worker/mail/job_rig.hpp"
#include "orvel_store/facts/mail_facts.hpp"

namespace orvel_engine::worker {
namespace unsubscribe_agent_test {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
using drafts_testing::answered_as;
using drafts_testing::fault_of;
using orvel_api::reader::UnsubscribeHow;
using orvel_core::Err;
using unsub_agent::UnsubOutcome;
using Got = orvel_core::Result<morvane::Response, morvane::Failed>;

constexpr std::string_view kPage = "https://8.8.8.8/u?list=7";

// The stand-in's answers by route, and the requests it saw as "METHOD path".
struct Server {
  Got opened = morvane::Response{200, R"({"data":{"id":"s1","title":"x"},"extra":1})"};
  Got prompted = morvane::Response{200, "{}"};
  Got waited = morvane::Response{200, "{}"};
  bool silent_wait = false;
  Got messages = morvane::Response{
      200, R"({"data":[{"content":[{"type":"tool","text":"clicked"},{"type":"text","text":"All set.\nRESULT: done"}]}]})"};
  std::vector<std::string> seen;
  std::vector<std::string> bodies;
};

morvane::HttpCall stand_in(std::shared_ptr<Server> server) {
  return [server](morvane::Client, morvane::Request r) -> asio::awaitable<Got> {
    server->seen.push_back(r.method + " " + r.path);
    server->bodies.push_back(r.body.value_or(""));
    if (r.path == "/api/session") co_return server->opened;
    if (r.path.ends_with("/prompt")) co_return server->prompted;
    if (r.path.ends_with("/wait")) {
      if (server->silent_wait) co_await orvel_core::task::sleep(std::chrono::seconds(5));
      co_return server->waited;
    }
    if (r.path.find("/message?") != std::string::npos) co_return server->messages;
    co_return morvane::Response{200, ""};
  };
}

TEST(UnsubscribeAgent, TheLastResultLineDecides) {
  struct Case {
    std::string text;
    UnsubOutcome want;
  };
  const std::vector<Case> cases = {
      {"I pressed it.\n**RESULT: Done.**", UnsubOutcome::Done},
      {"Result:done", UnsubOutcome::Done},
      {"x\r\n`RESULT: no-browser`\r\n", UnsubOutcome::NoBrowser},
      {"`RESULT: no-browser`", UnsubOutcome::NoBrowser},
      {"RESULT: nobrowser", UnsubOutcome::NoBrowser},
      {"RESULT: signin", UnsubOutcome::SignIn},
      {"  __RESULT: Sign-In!__  ", UnsubOutcome::SignIn},
      {"RESULT: sign in", UnsubOutcome::Failed},
      {"RESULT: done\nRESULT: failed", UnsubOutcome::Failed},
      {"RESULT: done\nRESULT: maybe", UnsubOutcome::Failed},
      {"RESULT: done\nthanks", UnsubOutcome::Done},
      {"The RESULT: done", UnsubOutcome::Failed},
      {"RESULT:", UnsubOutcome::Failed},
      {"", UnsubOutcome::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(unsub_agent::session::said(c.text), c.want);
  }
}

TEST(UnsubscribeAgent, ThePromptNamesThePageAndTheAddress) {
  const std::string prompt = unsub_agent::prompt("https://list.example/u", "me@home.example");
  EXPECT_TRUE(prompt.starts_with("Unsubscribe this person from a mailing list, using a web browser.\n\n1. Open this "
                                 "unsubscribe page in a browser: https://list.example/u\n2. Do only what"));
  EXPECT_NE(prompt.find("use this address: me@home.example\n3. Never sign in"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("\nRESULT: failed (anything else)"));
}

TEST(UnsubscribeAgent, ASessionIsOpenedPromptedWaitedForReadAndArchived) {
  auto built = orvel_core::task::Runtime::build({});
  ASSERT_TRUE(built);
  auto rt = std::move(*built);
  const std::vector<std::string> all = {"POST /api/session", "POST /api/session/s1/prompt",
                                        "POST /api/experimental/session/s1/wait",
                                        "GET /api/session/s1/message?type=assistant&order=desc&limit=1",
                                        "PATCH /api/session/s1"};
  const std::vector<std::string> stopped = {"POST /api/session", "POST /api/session/s1/prompt",
                                            "POST /api/experimental/session/s1/wait",
                                            "POST /api/session/s1/interrupt", "PATCH /api/session/s1"};
  struct Case {
    std::string name;
    std::function<void(Server&)> set;
    UnsubOutcome want;
    std::vector<std::string> seen;
  };
  const std::vector<Case> cases = {
      {"the agent is done", [](Server&) {}, UnsubOutcome::Done, all},
      {"no RESULT line",
       [](Server& s) { s.messages = morvane::Response{200, R"({"data":[{"content":[{"type":"text","text":"ok"}]}]})"}; },
       UnsubOutcome::Failed, all},
      {"two text parts",
       [](Server& s) {
         s.messages = morvane::Response{
             200, R"({"data":[{"content":[{"type":"text","text":"RESULT: done"},{"type":"text","text":""}]}]})"};
       },
       UnsubOutcome::Done, all},
      {"a messages answer as arrays", [](Server& s) { s.messages = morvane::Response{200, R"([[[[["text","RESULT: sign-in"]]]]])"}; },
       UnsubOutcome::SignIn, all},
      {"no message", [](Server& s) { s.messages = morvane::Response{200, R"({"data":[]})"}; }, UnsubOutcome::Failed,
       all},
      {"a reply over the limit",
       [](Server& s) {
         s.messages = morvane::Response{
             200, R"({"data":[{"content":[{"type":"text","text":"RESULT: done"}]}]})" +
                      std::string(morvane::kBodyLimit, ' ')};
       },
       UnsubOutcome::Failed, all},
      {"the password refused at the opening", [](Server& s) { s.opened = morvane::Response{401, ""}; },
       UnsubOutcome::Away, {"POST /api/session"}},
      {"forbidden at the opening", [](Server& s) { s.opened = morvane::Response{403, ""}; }, UnsubOutcome::Away,
       {"POST /api/session"}},
      {"unreachable at the opening", [](Server& s) { s.opened = Got(Err(morvane::Failed::Unreachable)); },
       UnsubOutcome::Away, {"POST /api/session"}},
      {"a server error at the opening", [](Server& s) { s.opened = morvane::Response{500, ""}; },
       UnsubOutcome::Failed, {"POST /api/session"}},
      {"an opening without id", [](Server& s) { s.opened = morvane::Response{200, R"({"data":{}})"}; },
       UnsubOutcome::Failed, {"POST /api/session"}},
      {"an id that is no plain path segment",
       [](Server& s) { s.opened = morvane::Response{200, R"({"data":{"id":"../s1?x=1"}})"}; }, UnsubOutcome::Failed,
       {"POST /api/session"}},
      {"an opening as arrays", [](Server& s) { s.opened = morvane::Response{200, R"([["s1"]])"}; },
       UnsubOutcome::Done, all},
      {"a prompt refused", [](Server& s) { s.prompted = morvane::Response{500, ""}; }, UnsubOutcome::Failed,
       {"POST /api/session", "POST /api/session/s1/prompt", "PATCH /api/session/s1"}},
      {"a failed wait", [](Server& s) { s.waited = Got(Err(morvane::Failed::Unreachable)); }, UnsubOutcome::Failed,
       stopped},
      {"a wait past its limit", [](Server& s) { s.silent_wait = true; }, UnsubOutcome::Failed, stopped},
  };
  unsub_agent::session::Limits limits;
  limits.idle = std::chrono::milliseconds(100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_shared<Server>();
    c.set(*server);
    auto got = rt->block_on(unsub_agent::session::unsubscribe(stand_in(server), std::string(kPage),
                                                              morvane::Client{"http://127.0.0.1:4096",
                                                                              orvel_core::SecretText("pw")},
                                                              "me@home.example", "Unsubscribe from 8.8.8.8", limits));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(server->seen, c.seen);
    ASSERT_FALSE(server->bodies.empty());
    EXPECT_EQ(server->bodies[0],
              R"({"title":"Unsubscribe from 8.8.8.8","permissions":[{"action":"edit","resource":"*","effect":"deny"},)"
              R"({"action":"shell","resource":"*","effect":"deny"},{"action":"question","resource":"*",)"
              R"("effect":"deny"},{"action":"subagent","resource":"*","effect":"deny"},)"
              R"({"action":"external_directory","resource":"*","effect":"deny"}]})");
    if (c.seen.back() == "PATCH /api/session/s1") { EXPECT_EQ(server->bodies.back(), R"({"archived":true})"); }
  }
  rt->shutdown();
}

TEST(UnsubscribeAgent, RunsOfOneProfileAccountAndPageNeverOverlap) {
  ASSERT_TRUE(unsub_agent::start_running("/p", "a", "https://x.example/u"));
  EXPECT_FALSE(unsub_agent::start_running("/p", "a", "https://x.example/u"));
  EXPECT_TRUE(unsub_agent::start_running("/p", "b", "https://x.example/u"));
  EXPECT_TRUE(unsub_agent::start_running("/q", "a", "https://x.example/u"));
  unsub_agent::stop_running("/p", "a", "https://x.example/u");
  EXPECT_TRUE(unsub_agent::start_running("/p", "a", "https://x.example/u"));
  for (auto [p, a] : {std::pair{"/p", "a"}, std::pair{"/p", "b"}, std::pair{"/q", "a"}})
    unsub_agent::stop_running(p, a, "https://x.example/u");
}

// List messages with web pages, on a profile connected to the stand-in.
struct Rig : job_rig::JobRig {
  Rig() : JobRig(20261223) {
    EXPECT_TRUE(secrets::enable_files(w().profile));
    std::string sql = "INSERT INTO conversations VALUES('" + account + "','c-list','News',1,'p',0);";
    for (auto [id, unsub] : {std::pair{"web", "<https://8.8.8.8/u?list=7>"},
                             std::pair{"private", "<https://10.0.0.8/u>"},
                             std::pair{"mail-only", "<mailto:leave@list.example>"}}) {
      sql += "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) VALUES('" +
             account + "','" + id + "','c-list','News','news@list.example',1,'p',0,0);";
      sql += "INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject,unsub,unsub_post) VALUES('" + account +
             "','" + id + "','<" + id + "@x>','[]','[]','News','" + unsub + "',0);";
    }
    run(sql);
    agent_testing::offer_one_model(w(), rig.folder());
    w().agents().link().http = stand_in(server);
  }
  void connect() {
    EXPECT_EQ(answered_as(ask(agent_testing::connect_by_address())), "Morvane");
  }
  cmd::Command unsubscribe(const std::string& message) {
    return cmd::Command(cmd::Unsubscribe{{account, "c-list"}, message, UnsubscribeHow::Agent});
  }
  std::optional<std::string> done_how(const std::string& message) {
    auto facts = w().store.mail_facts().unsubscribe(account, message);
    EXPECT_TRUE(facts && *facts);
    return facts && *facts ? (*facts)->done_how : std::nullopt;
  }
  std::shared_ptr<Server> server = std::make_shared<Server>();
};

bool logged(std::string_view label, std::string_view detail) {
  for (const auto& line : log::recent_log())
    if (line.label == label && line.detail == detail) return true;
  return false;
}

TEST(UnsubscribeAgent, TheCommandIsCheckedThenAnsweredByTheRun) {
  Rig r;
  ASSERT_TRUE(r.rt);
  // The connection is checked before the network.
  r.w().connectivity.assume(orvel_api::accounts::NetworkPath::Offline);
  EXPECT_EQ(answered_as(r.ask(r.unsubscribe("web"))), "fault morvaneOff");
  r.w().connectivity.assume(orvel_api::accounts::NetworkPath::Unmetered);
  r.connect();
  EXPECT_EQ(answered_as(r.ask(r.unsubscribe("mail-only"))), fault_of(Fault(Fault::Invalid{})));
  r.w().connectivity.assume(orvel_api::accounts::NetworkPath::Offline);
  EXPECT_EQ(answered_as(r.ask(r.unsubscribe("web"))), fault_of(Fault(Fault::Offline{})));
  r.w().connectivity.assume(orvel_api::accounts::NetworkPath::Unmetered);
  EXPECT_TRUE(r.server->seen.empty());

  // A refused page opens no session and leaves no run behind.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(answered_as(r.ask(r.unsubscribe("private"))), "fault unsubscribeTarget");
  EXPECT_TRUE(r.server->seen.empty());
  EXPECT_TRUE(logged("unsubscribe: handed to Morvane's agent", "10.0.0.8"));

  // While a run is under way the same page is Busy; its end answers it once.
  auto now = r.rt->block_on(r.w().command(500, r.unsubscribe("web"), api::Asker::Local));
  EXPECT_FALSE(now);
  EXPECT_EQ(answered_as(r.ask(r.unsubscribe("web"))), fault_of(Fault(Fault::Busy{})));
  // The Busy request's own turn ran the first run to its end.
  ASSERT_EQ(r.seen[500].size(), 1u);
  EXPECT_EQ(answered_as(r.seen[500][0]), "Configured");
  EXPECT_EQ(r.done_how("web"), std::optional<std::string>("agent"));
  EXPECT_TRUE(logged("unsubscribe: Morvane's agent finished", "done"));
  EXPECT_EQ(r.server->bodies[1].find(R"({"text":"Unsubscribe this person)"), 0u);

  // Once answered a new request runs again; an agent that cannot browse is a refusal.
  r.server->messages = morvane::Response{200, R"({"data":[{"content":[{"type":"text","text":"RESULT: no-browser"}]}]})"};
  EXPECT_EQ(answered_as(r.ask(r.unsubscribe("web"))), "fault unsubscribeNoBrowser");
  r.server->opened = morvane::Response{401, ""};
  EXPECT_EQ(answered_as(r.ask(r.unsubscribe("web"))), "fault morvaneAway");
  EXPECT_TRUE(logged("unsubscribe: Morvane's agent finished", "not done"));
}

}  // namespace unsubscribe_agent_test
}  // namespace orvel_engine::worker
