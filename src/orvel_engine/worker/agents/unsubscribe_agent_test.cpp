// The unsubscribe agent as the owner runs it: the prompt, the runs kept
// from overlapping, and the command checked at once, then answered once by
// its run, which goes through the real HTTP client to the loopback stand-in
// of the agent server (tests/servers/morvane.py, its own process).

#include "orvel_engine/worker/agents/agent_link.hpp"
#include "orvel_engine/worker/agents/unsubscribe_agent.hpp"

#include <gtest/gtest.h>

#include "orvel_core/json/json.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"
#include "orvel_engine/worker/agents/morvane_http.hpp"
#include "orvel_engine/worker/agents/morvane_stand_in_testing.hpp"
#include "orvel_engine/worker/mail/job_rig.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/facts/mail_facts.hpp"

namespace orvel_engine::worker {
namespace unsubscribe_agent_test {

namespace cmd = orvel_api::command;
using drafts_testing::answered_as;
using drafts_testing::fault_of;
using orvel_api::reader::UnsubscribeHow;

constexpr std::string_view kPassword = "Unsubscr1be-Passw0rd";

// One request as the stand-in saw it, with its body as sent.
struct Seen {
  std::string method;
  std::string path;
  std::string raw;
};
ORVEL_RECORD(Seen, method, path, raw)
constexpr std::string_view kPage = "https://8.8.8.8/u?list=7";

TEST(UnsubscribeAgent, ThePromptNamesThePageAndTheAddress) {
  const std::string prompt = unsub_agent::prompt("https://list.example/u", "me@home.example");
  EXPECT_TRUE(prompt.starts_with("Unsubscribe this person from a mailing list, using a web browser.\n\n1. Open this "
                                 "unsubscribe page in a browser: https://list.example/u\n2. Do only what"));
  EXPECT_NE(prompt.find("use this address: me@home.example\n3. Never sign in"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("\nRESULT: failed (anything else)"));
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

// List messages with web pages, on a profile whose agent server is the
// stand-in, found through its registration.
struct Rig : job_rig::JobRig {
  Rig() : JobRig(20261223) {
    EXPECT_TRUE(secrets::enable_files(w().profile));
    EXPECT_TRUE(server.ok()) << morvane_testing::read_all(server.folder() / "log");
    std::string sql = "INSERT INTO conversations VALUES('" + account + "','c-list','News',1,'p',0);";
    for (auto [id, unsub] : {std::pair{"web", "<https://8.8.8.8/u?list=7>"},
                             std::pair{"private", "<https://10.0.0.8/u>"},
                             std::pair{"no-url", "<https://[8.8.8.8/u>"},
                             std::pair{"mail-only", "<mailto:leave@list.example>"}}) {
      sql += "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) VALUES('" +
             account + "','" + id + "','c-list','News','news@list.example',1,'p',0,0);";
      sql += "INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject,unsub,unsub_post) VALUES('" + account +
             "','" + id + "','<" + id + "@x>','[]','[]','News','" + unsub + "',0);";
    }
    run(sql);
    w().agents().link().registrations = server.registrations();
    morvane::install_http(w().agents().link());
  }
  void connect() {
    EXPECT_EQ(answered_as(ask(cmd::Command(cmd::ConnectMorvane{std::nullopt, std::nullopt}))), "Morvane");
  }
  cmd::Command unsubscribe(const std::string& message) {
    return cmd::Command(cmd::Unsubscribe{{account, "c-list"}, message, UnsubscribeHow::Agent});
  }
  std::optional<orvel_api::mail::Unsubscribe> facts(const std::string& message) {
    auto got = w().store.mail_facts().unsubscribe(account, message);
    EXPECT_TRUE(got && *got);
    return got ? *got : std::nullopt;
  }
  std::optional<std::string> done_how(const std::string& message) {
    auto f = facts(message);
    return f ? f->done_how : std::nullopt;
  }
  bool running(const std::string& page) {
    return unsub_agent::RUNNING.lock()->count({w().profile.string(), account, page}) > 0;
  }
  // The requests the stand-in was sent since the last look.
  std::vector<Seen> sent() {
    std::vector<Seen> out;
    const auto all = server.requests();
    for (std::size_t i = looked; i < all.size(); ++i) {
      auto one = orvel_core::json::from_text<Seen>(all[i]);
      EXPECT_TRUE(one) << all[i];
      if (one) out.push_back(std::move(*one));
    }
    looked = all.size();
    return out;
  }
  std::vector<std::string> routes() {
    std::vector<std::string> out;
    for (const auto& s : sent()) out.push_back(s.method + " " + s.path);
    return out;
  }

  morvane_testing::StandIn server{kPassword};
  std::size_t looked = 0;
};

bool logged(std::string_view label, std::string_view detail) {
  for (const auto& line : log::recent_log())
    if (line.label == label && line.detail == detail) return true;
  return false;
}

TEST(UnsubscribeAgent, TheCommandIsCheckedAtOnceInOrder) {
  Rig r;
  ASSERT_TRUE(r.rt);
  // The connection is checked before the network.
  r.w().connectivity.assume(orvel_api::accounts::NetworkPath::Offline);
  EXPECT_EQ(answered_as(r.ask(r.unsubscribe("web"))), "fault morvaneOff");
  r.w().connectivity.assume(orvel_api::accounts::NetworkPath::Unmetered);
  EXPECT_EQ(answered_as(r.ask(r.unsubscribe("web"))), "fault morvaneOff");
  r.connect();
  r.routes();
  EXPECT_EQ(answered_as(r.ask(r.unsubscribe("mail-only"))), fault_of(Fault(Fault::Invalid{})));
  r.w().connectivity.assume(orvel_api::accounts::NetworkPath::Offline);
  EXPECT_EQ(answered_as(r.ask(r.unsubscribe("web"))), fault_of(Fault(Fault::Offline{})));
  r.w().connectivity.assume(orvel_api::accounts::NetworkPath::Unmetered);
  EXPECT_TRUE(r.routes().empty());
  EXPECT_FALSE(r.running(std::string(kPage)));
  EXPECT_FALSE(logged("unsubscribe: handed to Morvane's agent", "8.8.8.8"));
}

TEST(UnsubscribeAgent, ARefusedPageOpensNoSessionAndLeavesNoRunBehind) {
  Rig r;
  ASSERT_TRUE(r.rt);
  r.connect();
  r.routes();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(answered_as(r.ask(r.unsubscribe("private"))), "fault unsubscribeTarget");
  EXPECT_TRUE(logged("unsubscribe: handed to Morvane's agent", "10.0.0.8"));
  EXPECT_FALSE(r.running("https://10.0.0.8/u"));
  // A page that is no URL still starts a run, with no host to name.
  auto facts = r.facts("no-url");
  ASSERT_TRUE(facts);
  if (!facts->https.empty()) {
    EXPECT_EQ(answered_as(r.ask(r.unsubscribe("no-url"))), "fault unsubscribeTarget");
    EXPECT_TRUE(logged("unsubscribe: handed to Morvane's agent", ""));
  }
  EXPECT_TRUE(r.routes().empty());
  EXPECT_EQ(r.done_how("private"), std::nullopt);
}

TEST(UnsubscribeAgent, ADoneRunIsStoredAsTheAgentsAndAnsweredOnce) {
  Rig r;
  ASSERT_TRUE(r.rt);
  r.connect();
  r.routes();
  r.server.script(R"({"reply":"I pressed the button.\nRESULT: done"})");
  // While a run is under way the same page is Busy; its end answers it once.
  auto now = r.rt->block_on(r.w().command(500, r.unsubscribe("web"), api::Asker::Local));
  EXPECT_FALSE(now);
  EXPECT_TRUE(r.running(std::string(kPage)));
  EXPECT_EQ(answered_as(r.ask(r.unsubscribe("web"))), fault_of(Fault(Fault::Busy{})));
  // The Busy request's own turn ran the first run to its end.
  ASSERT_EQ(r.seen[500].size(), 1u);
  EXPECT_EQ(answered_as(r.seen[500][0]), "Configured");
  EXPECT_FALSE(r.running(std::string(kPage)));
  EXPECT_EQ(r.done_how("web"), std::optional<std::string>("agent"));
  EXPECT_TRUE(logged("unsubscribe: handed to Morvane's agent", "8.8.8.8"));
  EXPECT_TRUE(logged("unsubscribe: Morvane's agent finished", "done"));
  const auto sent = r.sent();
  std::vector<std::string> routes;
  for (const auto& s : sent) routes.push_back(s.method + " " + s.path);
  EXPECT_EQ(routes, (std::vector<std::string>{"POST /api/session", "POST /api/session/session-1/prompt",
                                              "POST /api/experimental/session/session-1/wait",
                                              "GET /api/session/session-1/message?type=assistant&order=desc&limit=1",
                                              "PATCH /api/session/session-1"}));
  // The session is titled by the page's host; the prompt names the page and
  // the account's sending address.
  auto from = r.w().store.account_book().select_from(r.account, std::nullopt, {});
  ASSERT_TRUE(from);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_TRUE(sent[0].raw.starts_with(R"({"title":"Unsubscribe from 8.8.8.8","permissions":[)")) << sent[0].raw;
  EXPECT_EQ(sent[1].raw, R"({"text":)" + orvel_core::json::to_text(unsub_agent::prompt(kPage, from->address)) + "}");
  // Once answered, a new request for the page runs again.
  EXPECT_EQ(answered_as(r.ask(r.unsubscribe("web"))), "Configured");
}

TEST(UnsubscribeAgent, EveryOtherOutcomeIsARefusalAndNothingIsMarkedUnsubscribed) {
  struct Case {
    std::string name;
    std::string script;
    std::string answer;
    bool archived;
  };
  const std::vector<Case> cases = {
      {"the page needs a sign-in", R"({"reply":"RESULT: sign-in"})", "fault unsubscribeSignIn", true},
      {"no browser", R"({"reply":"**RESULT: no-browser**"})", "fault unsubscribeNoBrowser", true},
      {"no RESULT line", R"({"reply":"I could not find a button."})", "fault unsubscribeAgentFailed", true},
      {"a malformed reply", R"({"behave":{"message":{"malformed":true}}})", "fault unsubscribeAgentFailed", true},
      {"a dropped wait", R"({"behave":{"wait":{"drop":true}}})", "fault unsubscribeAgentFailed", true},
      {"a prompt refused", R"({"behave":{"prompt":{"refuse":5}}})", "fault unsubscribeAgentFailed", true},
      {"the password refused", R"({"behave":{"session":{"status":401,"body":"{}"}}})", "fault morvaneAway", false},
      {"the opening dropped", R"({"behave":{"session":{"drop":true}}})", "fault morvaneAway", false},
      {"a server error at the opening", R"({"behave":{"session":{"status":500,"body":"{}"}}})",
       "fault unsubscribeAgentFailed", false},
  };
  Rig r;
  ASSERT_TRUE(r.rt);
  r.connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r.routes();
    r.server.script(c.script);
    EXPECT_EQ(answered_as(r.ask(r.unsubscribe("web"))), c.answer);
    const auto routes = r.routes();
    ASSERT_FALSE(routes.empty());
    EXPECT_EQ(routes.front(), "POST /api/session");
    EXPECT_EQ(routes.back().starts_with("PATCH /api/session/"), c.archived) << routes.back();
    EXPECT_EQ(r.done_how("web"), std::nullopt);
    EXPECT_FALSE(r.running(std::string(kPage)));
    EXPECT_TRUE(logged("unsubscribe: Morvane's agent finished", "not done"));
  }
}

}  // namespace unsubscribe_agent_test
}  // namespace orvel_engine::worker
