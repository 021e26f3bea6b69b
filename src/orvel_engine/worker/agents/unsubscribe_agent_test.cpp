// The unsubscribe agent as the owner runs it: the prompt, the runs kept
// from overlapping, and the command checked at once, then answered once by
// its run, which goes through the real HTTP client to the loopback stand-in
// of the agent server (tests/servers/morvane.py, its own process).

#include "orvel_engine/worker/agents/agent_link.hpp"
#include "orvel_engine/worker/agents/unsubscribe_agent.hpp"

#include <gtest/gtest.h>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/runtime.hpp"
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

std::size_t count_logged(std::string_view label) {
  std::size_t n = 0;
  for (const auto& line : log::recent_log()) n += line.label == label;
  return n;
}

TEST(UnsubscribeAgent, TheCommandIsCheckedAtOnceInOrder) {
  Rig r;
  ASSERT_TRUE(r.rt);
  // The connection is checked before the network.
  const std::size_t handed = count_logged("unsubscribe: handed to Morvane's agent");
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
  EXPECT_EQ(count_logged("unsubscribe: handed to Morvane's agent"), handed);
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

// The session with the agent server: the verdict line, the readers of the
// server's answers, and whole runs through the real HTTP client against the
// stand-in answering as scripted, slowly, with refusals, dropped connections
// and malformed or oversized bodies.
namespace orvel_engine::worker::unsub_agent::session {

namespace unsubscribe_session_test {

using orvel_core::SecretText;

// One request as the stand-in saw it.
struct Seen {
  std::string method;
  std::string path;
  bool auth = false;
  std::optional<std::string> content_type;
  std::string raw;
};
ORVEL_RECORD(Seen, method, path, auth, content_type, raw)

constexpr std::string_view kPassword = "S3ss10n-Passw0rd";
constexpr std::string_view kPage = "https://8.8.8.8/u?list=7";
constexpr std::string_view kAddress = "me@home.example";
constexpr std::string_view kTitle = "Unsubscribe from 8.8.8.8";

std::vector<Seen> seen_by(const morvane_testing::StandIn& server) {
  std::vector<Seen> out;
  for (const auto& line : server.requests()) {
    auto one = orvel_core::json::from_text<Seen>(line);
    EXPECT_TRUE(one) << line;
    if (one) out.push_back(std::move(*one));
  }
  return out;
}

std::vector<std::string> routes(const std::vector<Seen>& seen) {
  std::vector<std::string> out;
  for (const auto& s : seen) out.push_back(s.method + " " + s.path);
  return out;
}

// The routes of a whole run, of a run whose wait failed, and of one whose
// prompt failed, for session `id`.
std::vector<std::string> all_of(const std::string& id) {
  return {"POST /api/session", "POST /api/session/" + id + "/prompt",
          "POST /api/experimental/session/" + id + "/wait",
          "GET /api/session/" + id + "/message?type=assistant&order=desc&limit=1", "PATCH /api/session/" + id};
}
std::vector<std::string> stopped_of(const std::string& id) {
  return {"POST /api/session", "POST /api/session/" + id + "/prompt",
          "POST /api/experimental/session/" + id + "/wait", "POST /api/session/" + id + "/interrupt",
          "PATCH /api/session/" + id};
}
std::vector<std::string> unprompted_of(const std::string& id) {
  return {"POST /api/session", "POST /api/session/" + id + "/prompt", "PATCH /api/session/" + id};
}
const std::vector<std::string> kOpenOnly = {"POST /api/session"};

// A scripted answer of `route`: that status and body, and the agent's
// `reply` when one is given.
std::string answer(std::string_view route, int status, std::string_view body, std::string_view reply = {}) {
  std::string out = "{";
  if (!reply.empty()) out += R"("reply":)" + orvel_core::json::to_text(std::string(reply)) + ",";
  return out + R"("behave":{")" + std::string(route) + R"(":{"status":)" + std::to_string(status) + R"(,"body":)" +
         orvel_core::json::to_text(std::string(body)) + "}}}";
}
std::string behave(std::string_view route, std::string_view how) {
  return std::string(R"({"behave":{")") + std::string(route) + R"(":)" + std::string(how) + "}}";
}

// `json` and white space after it, `size` bytes in all.
std::string padded(std::string json, std::size_t size) {
  json.resize(size, ' ');
  return json;
}

TEST(UnsubscribeSession, TheLastResultLineDecides) {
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
      {"\u00a0RESULT:\u2003done\u3000", UnsubOutcome::Done},
      {"RESULT: done (the page said so)", UnsubOutcome::Done},
      {"RESULT: `done`, thanks", UnsubOutcome::Done},
      {"RESULT: sign in", UnsubOutcome::Failed},
      {"RESULT: done\nRESULT: failed", UnsubOutcome::Failed},
      {"RESULT: done\nRESULT: maybe", UnsubOutcome::Failed},
      {"RESULT: done\nthanks", UnsubOutcome::Done},
      {"RESULT: done\n\n", UnsubOutcome::Done},
      {"The RESULT: done", UnsubOutcome::Failed},
      {"RESULT:", UnsubOutcome::Failed},
      {"RESULT", UnsubOutcome::Failed},
      {"", UnsubOutcome::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(said(c.text), c.want);
  }
}

TEST(UnsubscribeSession, AnswersAreReadLeniently) {
  struct Case {
    std::string body;
    std::optional<std::string> id;
  };
  const std::vector<Case> opened = {
      {R"({"data":{"id":"s1"}})", "s1"},
      {R"({"data":{"id":"s1","title":"x","time":{"created":1}},"extra":[1,2]})", "s1"},
      {R"([["s1"]])", "s1"},
      {R"({"data":{}})", ""},
      {"{}", ""},
      {" {\"data\":{\"id\":\"s1\"}}\n\t", "s1"},
      {R"({"data":{"id":"s1"}} x)", std::nullopt},
      {R"({"data":{"id":"s1"},"data":{"id":"s2"}})", std::nullopt},
      {R"({"data":{"id":"s1","id":"s2"}})", std::nullopt},
      {R"({"data":{"id":7}})", std::nullopt},
      {R"({"data":)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : opened) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(opened_id(c.body), c.id);
  }
  const std::vector<Case> replies = {
      {R"({"data":[{"content":[{"type":"tool","text":"clicked"},{"type":"text","text":"A"}]}]})", "A"},
      {R"({"data":[{"content":[{"type":"text","text":"A"},{"type":"step"},{"type":"text","text":"B"}]}]})", "A\nB"},
      {R"({"data":[{"content":[{"type":"text","text":""}]}]})", ""},
      {R"({"data":[{"content":[{"type":"text"}]}]})", ""},
      {R"({"data":[{"content":[{"type":"text","text":"first"}]},{"content":[{"type":"text","text":"older"}]}]})",
       "first"},
      {R"({"data":[{"role":"assistant","content":[{"type":"text","text":"A","extra":1}]}],"more":true})", "A"},
      {R"([[[[["text","RESULT: sign-in"]]]]])", "RESULT: sign-in"},
      {R"({"data":[{"content":[{"type":"Text","text":"A"}]}]})", std::nullopt},
      {R"({"data":[{"content":[]}]})", std::nullopt},
      {R"({"data":[{}]})", std::nullopt},
      {R"({"data":[]})", std::nullopt},
      {"{}", std::nullopt},
      {R"({"data":[{"content":[{"type":"text","text":"A","text":"B"}]}]})", std::nullopt},
      {R"({"data":[{"content":[{"type":"text","text":"A"}]}]}{})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : replies) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(reply_text(c.body), c.id);
  }
}

TEST(UnsubscribeSession, OnlyAPlainPathSegmentIsTakenAsASessionId) {
  for (std::string_view id : {"s1", "ses_01HZX-abc.def~2", "A"}) EXPECT_TRUE(plain_segment(id)) << id;
  for (std::string_view id : {"", ".", "..", "a/b", "../s1", "s1?x=1", "s1#x", "%2e%2e", "a b", "a\nb", "a\\b",
                              "@evil.example", "s1;x", "\xc3\xa9"})
    EXPECT_FALSE(plain_segment(id)) << id;
  EXPECT_TRUE(plain_segment(std::string(256, 'a')));
  EXPECT_FALSE(plain_segment(std::string(257, 'a')));
}

struct RunCase {
  std::string name;
  std::string script;
  UnsubOutcome want;
  std::vector<std::string> routes;
  Limits limits = {};
};

class UnsubscribeSessionRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = orvel_core::task::Runtime::build({});
    ASSERT_TRUE(built);
    rt_ = std::move(*built);
  }
  void TearDown() override {
    if (rt_) rt_->shutdown();
  }
  orvel_core::Result<UnsubOutcome, orvel_api::fault::Fault> run(std::string base, std::string_view password,
                                                                 Limits limits = {}, std::string_view page = kPage) {
    return rt_->block_on(unsubscribe(std::string(page), std::move(base), SecretText(password), std::string(kAddress),
                                     std::string(kTitle), limits));
  }
  std::unique_ptr<orvel_core::task::Runtime> rt_;
};

TEST_F(UnsubscribeSessionRun, EachAnswerOfTheServerGivesItsOutcomeAndOnlyAnOpenedSessionIsArchived) {
  // A step given up long before the stand-in answers it.
  Limits quick_open, quick_idle;
  quick_open.open = quick_idle.idle = std::chrono::milliseconds(1000);
  const std::string one = "session-1";
  const std::string reply = R"({"data":[{"content":[{"type":"text","text":"RESULT: done"}]}]})";
  const std::vector<RunCase> cases = {
      {"the agent is done", R"({"reply":"I pressed it.\n**RESULT: Done.**"})", UnsubOutcome::Done, all_of(one)},
      {"the page needs a sign-in", R"({"reply":"RESULT: sign-in"})", UnsubOutcome::SignIn, all_of(one)},
      {"no browser", R"({"reply":"RESULT: no-browser"})", UnsubOutcome::NoBrowser, all_of(one)},
      {"no RESULT line", R"({"reply":"All set."})", UnsubOutcome::Failed, all_of(one)},
      {"only the text parts count",
       answer("message", 200,
              R"({"data":[{"content":[{"type":"tool","text":"RESULT: done"},{"type":"text","text":"RESULT: )"
              R"(sign-in"}]}]})"),
       UnsubOutcome::SignIn, all_of(one)},
      {"no message", answer("message", 200, R"({"data":[]})"), UnsubOutcome::Failed, all_of(one)},
      {"a malformed reply", behave("message", R"({"malformed":true})"), UnsubOutcome::Failed, all_of(one)},
      {"a reply refused", behave("message", R"({"status":500,"body":"{}"})"), UnsubOutcome::Failed, all_of(one)},
      {"a reply dropped", behave("message", R"({"drop":true})"), UnsubOutcome::Failed, all_of(one)},
      {"a reply at the body limit", answer("message", 200, padded(reply, morvane::kBodyLimit)), UnsubOutcome::Done,
       all_of(one)},
      {"a reply one byte over the limit", answer("message", 200, padded(reply, morvane::kBodyLimit + 1)),
       UnsubOutcome::Failed, all_of(one)},
      {"the opening forbidden", answer("session", 403, ""), UnsubOutcome::Away, kOpenOnly},
      {"the opening dropped", behave("session", R"({"drop":true})"), UnsubOutcome::Away, kOpenOnly},
      {"the opening past its limit", behave("session", R"({"slow":8})"), UnsubOutcome::Away, kOpenOnly, quick_open},
      {"a server error at the opening", answer("session", 500, R"({"data":{"id":"s1"}})"), UnsubOutcome::Failed,
       kOpenOnly},
      {"the opening asked to wait", behave("session", R"({"refuse":60})"), UnsubOutcome::Failed, kOpenOnly},
      {"a redirect at the opening is the answer",
       behave("session", R"({"redirect":"http://127.0.0.1:1/api/session"})"), UnsubOutcome::Failed, kOpenOnly},
      {"a malformed opening", behave("session", R"({"malformed":true})"), UnsubOutcome::Failed, kOpenOnly},
      {"an opening without id", answer("session", 200, R"({"data":{}})"), UnsubOutcome::Failed, kOpenOnly},
      {"an opening one byte over the limit",
       answer("session", 200, padded(R"({"data":{"id":"s1"}})", morvane::kBodyLimit + 1)), UnsubOutcome::Failed,
       kOpenOnly},
      {"an id that is no plain path segment", answer("session", 200, R"({"data":{"id":"../s1?x=1"}})"),
       UnsubOutcome::Failed, kOpenOnly},
      {"an opening with further members",
       answer("session", 201, R"({"data":{"id":"s-7","title":"x","extra":{"a":1}},"more":[1]})", "RESULT: done"),
       UnsubOutcome::Done, all_of("s-7")},
      {"an opening as arrays", answer("session", 200, R"([["s-7"]])", "RESULT: done"), UnsubOutcome::Done,
       all_of("s-7")},
      {"the prompt refused", behave("prompt", R"({"status":500,"body":"{}"})"), UnsubOutcome::Failed,
       unprompted_of(one)},
      {"the prompt dropped", behave("prompt", R"({"drop":true})"), UnsubOutcome::Failed, unprompted_of(one)},
      {"the prompt over the body limit", behave("prompt", R"({"big":1048577})"), UnsubOutcome::Failed,
       unprompted_of(one)},
      {"a failed wait", behave("wait", R"({"status":500,"body":"{}"})"), UnsubOutcome::Failed, stopped_of(one)},
      {"a dropped wait", behave("wait", R"({"drop":true})"), UnsubOutcome::Failed, stopped_of(one)},
      {"a wait past its limit", behave("wait", R"({"slow":8})"), UnsubOutcome::Failed, stopped_of(one), quick_idle},
      {"a redirected wait", behave("wait", R"({"redirect":"http://127.0.0.1:1/"})"), UnsubOutcome::Failed,
       stopped_of(one)},
      {"a failed interrupt and archive change nothing",
       R"({"behave":{"wait":{"drop":true},"interrupt":{"drop":true},"archive":{"status":500,"body":""}}})",
       UnsubOutcome::Failed, stopped_of(one)},
      {"a failed archive after a done reply",
       R"({"reply":"RESULT: done","behave":{"archive":{"drop":true}}})", UnsubOutcome::Done, all_of(one)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    morvane_testing::StandIn server{kPassword};
    ASSERT_TRUE(server.ok()) << morvane_testing::read_all(server.folder() / "log");
    server.script(c.script);
    auto got = run(server.base(), kPassword, c.limits);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    const auto seen = seen_by(server);
    EXPECT_EQ(routes(seen), c.routes);
    for (const auto& s : seen) {
      EXPECT_TRUE(s.auth) << s.path;
      if (!s.raw.empty()) {
        EXPECT_EQ(s.content_type, std::optional<std::string>("application/json")) << s.path;
      }
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].raw,
              R"({"title":"Unsubscribe from 8.8.8.8","permissions":[{"action":"edit","resource":"*","effect":"deny"},)"
              R"({"action":"shell","resource":"*","effect":"deny"},{"action":"question","resource":"*",)"
              R"("effect":"deny"},{"action":"subagent","resource":"*","effect":"deny"},)"
              R"({"action":"external_directory","resource":"*","effect":"deny"}]})");
    if (seen.size() > 1) {
      EXPECT_EQ(seen[1].raw, orvel_core::json::to_text(std::string(prompt(kPage, kAddress))).insert(0, R"({"text":)") +
                                 "}");
      EXPECT_EQ(seen.back().raw, R"({"archived":true})");
      for (std::size_t i = 2; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i].raw, "") << seen[i].path;
    }
  }
}

TEST_F(UnsubscribeSessionRun, AServerThatCannotBeReachedOrRefusesThePasswordIsAway) {
  morvane_testing::StandIn server{kPassword};
  ASSERT_TRUE(server.ok());
  auto refused = run(server.base(), "not-the-password");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, UnsubOutcome::Away);
  const auto seen = seen_by(server);
  EXPECT_EQ(routes(seen), kOpenOnly);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].auth);

  // Nothing listens on port 1 of the loopback address.
  auto away = run("http://127.0.0.1:1", kPassword);
  ASSERT_TRUE(away);
  EXPECT_EQ(*away, UnsubOutcome::Away);
}

TEST_F(UnsubscribeSessionRun, ARefusedPageIsTheGatesFaultAndNothingIsSent) {
  morvane_testing::StandIn server{kPassword};
  ASSERT_TRUE(server.ok());
  for (std::string_view page : {"https://10.0.0.8/u", "https://127.0.0.1/u", "http://8.8.8.8/u",
                                "https://8.8.8.8:8443/u", "https://me:pw@8.8.8.8/u", "not a page"}) {
    SCOPED_TRACE(page);
    auto got = run(server.base(), kPassword, {}, page);
    ASSERT_FALSE(got);
    auto* provider = std::get_if<orvel_api::fault::Fault::Provider>(&got.error().v);
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->value.reason, "unsubscribeTarget");
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace unsubscribe_session_test
}  // namespace orvel_engine::worker::unsub_agent::session
