// The unsubscribe agent's session with the agent server: the verdict line,
// the readers of the server's answers, and whole runs through the real HTTP
// client against the loopback stand-in (tests/servers/morvane.py, its own
// process) answering as scripted, slowly, with refusals, dropped connections
// and malformed or oversized bodies.

#include "orvel_engine/worker/agents/unsubscribe_session.hpp"

#include <gtest/gtest.h>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/agents/morvane.hpp"
#include "orvel_engine/worker/agents/morvane_stand_in_testing.hpp"
#include "orvel_engine/worker/agents/unsubscribe_agent.hpp"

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

// A scripted answer of `route`: that status and body.
std::string answer(std::string_view route, int status, std::string_view body) {
  return std::string(R"({"behave":{")") + std::string(route) + R"(":{"status":)" + std::to_string(status) +
         R"(,"body":)" + orvel_core::json::to_text(std::string(body)) + "}}}";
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
      {R"([[[["text","RESULT: sign-in"]]]])", "RESULT: sign-in"},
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
  Limits quick;
  quick.open = quick.idle = std::chrono::milliseconds(300);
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
      {"the opening past its limit", behave("session", R"({"slow":3})"), UnsubOutcome::Away, kOpenOnly, quick},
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
       answer("session", 201, R"({"data":{"id":"s-7","title":"x","extra":{"a":1}},"more":[1]})"),
       UnsubOutcome::Done, all_of("s-7")},
      {"an opening as arrays", answer("session", 200, R"([["s-7"]])"), UnsubOutcome::Done, all_of("s-7")},
      {"the prompt refused", behave("prompt", R"({"status":500,"body":"{}"})"), UnsubOutcome::Failed,
       unprompted_of(one)},
      {"the prompt dropped", behave("prompt", R"({"drop":true})"), UnsubOutcome::Failed, unprompted_of(one)},
      {"the prompt over the body limit", behave("prompt", R"({"big":1048577})"), UnsubOutcome::Failed,
       unprompted_of(one)},
      {"a failed wait", behave("wait", R"({"status":500,"body":"{}"})"), UnsubOutcome::Failed, stopped_of(one)},
      {"a dropped wait", behave("wait", R"({"drop":true})"), UnsubOutcome::Failed, stopped_of(one)},
      {"a wait past its limit", behave("wait", R"({"slow":3})"), UnsubOutcome::Failed, stopped_of(one), quick},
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
