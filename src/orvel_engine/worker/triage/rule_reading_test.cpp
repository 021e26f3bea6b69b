// Rule sentences read through a stand-in for the agent server's calls and
// through the real HTTP client to the loopback stand-in server: the words
// offered as choices, the decision request, the merge of its answers, and
// ReadRule answered at once or by the reading job exactly once, with the
// plain reading whenever the server's answer cannot be used.

#include "orvel_engine/worker/triage/rule_reading.hpp"

#include <gtest/gtest.h>

#include "orvel_api/rules_read.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_engine/worker/agents/agent_testing.hpp"
#include "orvel_engine/worker/agents/stand_in_rig_testing.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_engine::worker {
namespace rule_reading_test {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
namespace json = orvel_core::json;
namespace rules = orvel_api::rules;
using orvel_api::answer::Answer;
using orvel_api::answer::MorvaneModel;
using orvel_core::Err;
using Got = orvel_core::Result<morvane::Response, morvane::Failed>;

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// Six answers: kind, sender, label, done, star, read.
std::string answers(std::string_view kind, std::string_view sender, std::string_view label, double done = 0,
                    double star = 0, double read = 0) {
  const auto choice = [](std::string_view c) {
    return R"({"type":"choice","choice":")" + std::string(c) + R"(","confidence":0.9,"probability":0.9})";
  };
  const auto predicate = [](double p) {
    return R"({"type":"predicate","probability":)" + std::to_string(p) + "}";
  };
  return "[" + choice(kind) + "," + choice(sender) + "," + choice(label) + "," + predicate(done) + "," +
         predicate(star) + "," + predicate(read) + "]";
}

TEST(RuleReading, TheSentenceOffersItsOwnWords) {
  struct Case {
    std::string sentence;
    std::vector<std::string> senders;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {"When mail from Alice arrives, label it Clients", {"Alice", "Clients"}, {"Alice", "Clients"}},
      {"when mail from ann@shop.example, star it", {"ann@shop.example"}, {}},
      {"Label 'Big Clients' mail from Bob's team", {"Big", "Clients", "Bob's"}, {"Big Clients", "Big", "Clients", "Bob's"}},
      {"file none and None under \u201cTax Papers\u201d", {"None", "Tax", "Papers"}, {"Tax Papers", "None", "Tax", "Papers"}},
      {"archive \"left open", {}, {}},
      {"label '' and \u201c \u201d mail", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    const auto got = autopilot::offered_words(c.sentence);
    EXPECT_EQ(got.senders, c.senders);
    EXPECT_EQ(got.labels, c.labels);
  }
}

TEST(RuleReading, TheRequestIsCompactWithSortedKeys) {
  const std::string text =
      json::to_text(autopilot::rule_request("archive Bob", MorvaneModel{"morvane", "quick", "Quick"}));
  EXPECT_TRUE(text.starts_with(R"({"input":[{"text":"Rule: archive Bob","type":"text"}],"model":{"id":"quick",)"
                               R"("providerID":"morvane"},"questions":[{"choices":[{"description":"Any kind of )"
                               R"(email.","value":"any"},{"description":"Mail from a person","value":"person"},)"))
      << text;
  EXPECT_NE(text.find(R"({"choices":[{"description":"None specified.","value":"none"},{"description":"Bob",)"
                      R"("value":"Bob"}],"instructions":"Who the email the rule is for comes from; none when it )"
                      R"(doesn't say.","name":"sender","type":"choice"})"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(R"({"instructions":"The rule marks the email as read.","name":"read",)"
                             R"("type":"predicate"}]})"))
      << text;
}

TEST(RuleReading, OnlyConfidentOfferedAnswersAreMerged) {
  const rules::Reading plain{{}, {}, {"Alice", "Clients"}};
  const json::Value request =
      autopilot::rule_request("When mail from Alice arrives, label it Clients", MorvaneModel{"p", "m", "M"});
  const rules::Reading full{{rules::Condition::Kind{rules::MailKind::Newsletter}, rules::Condition::From{"Alice"}},
                            {rules::Action::Label{"Clients"}, rules::Action::Done{}, rules::Action::Read{}},
                            {"Alice", "Clients"}};
  struct Case {
    std::string name;
    rules::Reading plain;
    std::string answers;
    std::optional<rules::Reading> want;
  };
  rules::Reading with_from = plain;
  with_from.when = {rules::Condition::From{"Bob"}};
  rules::Reading merged_from = with_from;
  merged_from.then = {rules::Action::Label{"Clients"}};
  const std::vector<Case> cases = {
      {"every answer", plain, answers("newsletter", "Alice", "Clients", 0.7, 0.69, 1), full},
      {"five answers", plain, R"([{},{},{},{},{}])", std::nullopt},
      {"seven answers", plain, R"([{},{},{},{},{},{},{}])", std::nullopt},
      {"any and none", plain, answers("any", "none", "none"), std::nullopt},
      {"a label not offered", plain, answers("any", "none", "Bills"), std::nullopt},
      {"confidence 0.59",
       plain,
       R"([{},{"type":"choice","choice":"Alice","confidence":0.59},{},{},{},{}])",
       std::nullopt},
      {"confidence 0.6",
       plain,
       R"([{},{"type":"choice","choice":"Alice","confidence":0.6},{},{},{},{}])",
       rules::Reading{{rules::Condition::From{"Alice"}}, {}, {"Alice", "Clients"}}},
      {"a confidence out of range",
       plain,
       R"([{},{},{},{"type":"predicate","probability":0.99,"confidence":1.5},{},{}])",
       std::nullopt},
      {"a choice typed as a predicate",
       plain,
       R"([{},{"type":"predicate","choice":"Alice","confidence":0.9},{},{},{},{}])",
       std::nullopt},
      {"a sender when the plain reading has one", with_from, answers("any", "Alice", "Clients"), merged_from},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value given = parsed(c.answers);
    EXPECT_EQ(autopilot::merge_rule(c.plain, request, given.as_array()), c.want);
  }
}

// What the stand-in server answers to the decisions route and what it was sent.
struct Server {
  Got answer = morvane::Response{200, R"({"data":{"answers":[]}})"};
  std::vector<morvane::Request> requests;
  std::shared_ptr<std::atomic<std::uint64_t>> reconnect;
};

struct Rig : testing::AccountRig {
  Rig() : AccountRig(true, {&orvel_store::schema::Steps::init_credentials}) {
    agent_testing::offer_one_model(w(), rig.folder());
    auto seen = server;
    w().agents().link().http = [seen](morvane::Client, morvane::Request r) -> asio::awaitable<Got> {
      seen->requests.push_back(std::move(r));
      if (seen->reconnect) seen->reconnect->fetch_add(1);
      co_return seen->answer;
    };
  }
  void connect() {
    ASSERT_TRUE(run(agent_testing::connect_by_address()));
  }
  rules::Reading read(std::string sentence) {
    const Outcome got = run(cmd::Command(cmd::ReadRule{std::move(sentence)}));
    EXPECT_TRUE(got);
    if (!got) return {};
    const auto* r = std::get_if<Answer::RuleReading>(&got->v);
    EXPECT_TRUE(r);
    return r ? r->value : rules::Reading{};
  }
  std::shared_ptr<Server> server = std::make_shared<Server>();
};

TEST(RuleReading, ReadRuleAsksTheServerOnlyForWordsLeftUnread) {
  const std::string unclear = "When Alice writes, bump it";
  const std::string clear = "When a newsletter arrives, archive it";
  const rules::Reading plain = rules::read(unclear);
  ASSERT_FALSE(plain.unread.empty());
  rules::Reading merged = plain;
  merged.when.push_back(rules::Condition::From{"Alice"});
  const std::string good = R"({"data":{"answers":)" + answers("any", "Alice", "none") + "}}";
  struct Case {
    std::string name;
    bool connected;
    std::string sentence;
    Got answer;
    bool reconnect;
    std::size_t asked;
    rules::Reading want;
  };
  const std::vector<Case> cases = {
      {"read fully, server off", false, clear, morvane::Response{200, good}, false, 0, rules::read(clear)},
      {"read fully, server on", true, clear, morvane::Response{200, good}, false, 0, rules::read(clear)},
      {"words left, server off", false, unclear, morvane::Response{200, good}, false, 0, plain},
      {"a good reply", true, unclear, morvane::Response{200, good}, false, 1, merged},
      {"a refusal", true, unclear, morvane::Response{500, good}, false, 1, plain},
      {"an empty body", true, unclear, morvane::Response{200, ""}, false, 1, plain},
      {"no answers", true, unclear, morvane::Response{200, R"({"data":{}})"}, false, 1, plain},
      {"an unreachable server", true, unclear, Got(Err(morvane::Failed::Unreachable)), false, 1, plain},
      {"a body over the limit", true, unclear,
       morvane::Response{200, good + std::string(morvane::kBodyLimit, ' ')}, false, 1, plain},
      {"a connection made anew meanwhile", true, unclear, morvane::Response{200, good}, true, 1, plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    if (c.connected) r.connect();
    r.server->answer = c.answer;
    if (c.reconnect) r.server->reconnect = r.w().agents().link().generation;
    EXPECT_EQ(r.read(c.sentence), c.want);
    ASSERT_EQ(r.server->requests.size(), c.asked);
    if (c.asked) {
      const auto& sent = r.server->requests[0];
      EXPECT_EQ(sent.method, "POST");
      EXPECT_EQ(sent.path, autopilot::kDecisionsRoute);
      ASSERT_TRUE(sent.body);
      EXPECT_NE(sent.body->find(R"("model":{"id":"big","providerID":"morvane"})"), std::string::npos);
    }
  }
}

TEST(RuleReading, AnEnabledRuleMustReadFully) {
  Rig r;
  rules::Rule rule{"r1", "When Alice writes, label it Clients", {rules::Condition::From{"Alice"}},
                   {rules::Action::Label{"Clients"}}, std::nullopt, true, 1, 0};
  EXPECT_EQ(r.run(cmd::Command(cmd::PutRule{rule})), Outcome(Err(Fault(Fault::Invalid{}))));
  rule.on = false;
  EXPECT_TRUE(r.run(cmd::Command(cmd::PutRule{rule})));
}

}  // namespace rule_reading_test
}  // namespace orvel_engine::worker

// Rule sentences read through the real HTTP client and the loopback stand-in
// of the agent server (tests/servers/morvane.py, its own process).
namespace orvel_engine::worker {
namespace rule_reading_stand_in_test {

namespace cmd = orvel_api::command;
namespace json = orvel_core::json;
namespace rules = orvel_api::rules;
using agent_testing::member;
using orvel_api::answer::Answer;

struct Rig : agent_testing::StandInRig {
  Rig() : StandInRig("Rul3-Read3r") {}
  rules::Reading read(std::string sentence) {
    const Outcome got = run(cmd::Command(cmd::ReadRule{std::move(sentence)}));
    EXPECT_TRUE(got);
    if (!got) return {};
    const auto* r = std::get_if<Answer::RuleReading>(&got->v);
    EXPECT_TRUE(r);
    return r ? r->value : rules::Reading{};
  }
  std::vector<json::Value> decisions() const { return sent_to(autopilot::kDecisionsRoute); }
};

// Six confident answers: a newsletter from Alice, labelled Clients, archived.
const char* const kAnswers =
    R"([{"type":"choice","choice":"newsletter","confidence":0.9},)"
    R"({"type":"choice","choice":"Alice","confidence":0.8,"probability":0.8},)"
    R"({"type":"choice","choice":"Clients","confidence":0.7},)"
    R"({"type":"predicate","probability":0.95},{"type":"predicate","probability":0.1},)"
    R"({"type":"predicate","probability":0.2,"extra":[1,2]}])";

std::string scripted(std::string_view answers, std::string_view behave = "{}") {
  return R"({"answers":)" + std::string(answers) + R"(,"behave":{"decisions":)" + std::string(behave) + "}}";
}

TEST(RuleReadingStandIn, AConfidentReplyIsMergedAndAnyOtherLeavesThePlainReading) {
  const std::string sentence = "When Alice writes, bump it Clients";
  const rules::Reading plain = rules::read(sentence);
  ASSERT_FALSE(plain.unread.empty());
  rules::Reading merged = plain;
  merged.when.push_back(rules::Condition::Kind{rules::MailKind::Newsletter});
  merged.when.push_back(rules::Condition::From{"Alice"});
  merged.then.push_back(rules::Action::Label{"Clients"});
  merged.then.push_back(rules::Action::Done{});
  struct Case {
    std::string name;
    std::string script;
    bool merges;
  };
  const std::vector<Case> cases = {
      {"confident answers", scripted(kAnswers), true},
      {"a slow reply within the limit", scripted(kAnswers, R"({"slow":0.3})"), true},
      {"a body at the limit", scripted(kAnswers, R"({"padded":1048576})"), true},
      {"a body over the limit", scripted(kAnswers, R"({"padded":1048577})"), false},
      {"a refusal", scripted(kAnswers, R"({"refuse":30})"), false},
      {"a server failure", scripted(kAnswers, R"({"status":500,"body":"{}"})"), false},
      {"a dropped connection", scripted(kAnswers, R"({"drop":true})"), false},
      {"a body that is not JSON", scripted(kAnswers, R"({"malformed":true})"), false},
      {"a redirect", scripted(kAnswers, R"({"redirect":"http://127.0.0.1:1/"})"), false},
      {"no answers", scripted("[]"), false},
      {"answers that are not a list", scripted(R"({"kind":"newsletter"})"), false},
      {"five answers", scripted(R"([{},{},{},{},{}])"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.connect();
    r.server.script(c.script);
    EXPECT_EQ(r.read(sentence), c.merges ? merged : plain);
    const auto sent = r.decisions();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(member(sent[0], "method"), R"("POST")");
    EXPECT_EQ(member(sent[0], "auth"), "true");
    EXPECT_EQ(member(sent[0], "content_type"), R"("application/json")");
  }
  // A refusal leaves the connection as it was: the next reading asks again.
  Rig r;
  r.connect();
  r.server.script(scripted(kAnswers, R"({"refuse":30})"));
  EXPECT_EQ(r.read(sentence), plain);
  r.server.script(scripted(kAnswers));
  EXPECT_EQ(r.read(sentence), merged);
  EXPECT_EQ(r.decisions().size(), 2u);
}

TEST(RuleReadingStandIn, TheSentenceTravelsAsDataOfTheRequest) {
  Rig r;
  r.connect();
  r.server.script(scripted("[]"));
  // Quotes, a backslash and a line break that would end the text in a hand-made body.
  const std::string sentence = "When \"Alice\\\"}],\"questions\":[] writes,\n star it \u2018Big Clients\u2019";
  const rules::Reading plain = rules::read(sentence);
  ASSERT_FALSE(plain.unread.empty());
  EXPECT_EQ(r.read(sentence), plain);
  const auto sent = r.decisions();
  ASSERT_EQ(sent.size(), 1u);
  const json::Value* body = sent[0].find("body");
  ASSERT_TRUE(body && body->is_object());
  // What went is exactly the request built for the sentence.
  EXPECT_EQ(json::to_text(*body),
            json::to_text(autopilot::rule_request(sentence, orvel_api::answer::MorvaneModel{
                                                                "morvane", "morvane-quick", "Quick"})));
  const json::Value* input = body->find("input");
  ASSERT_TRUE(input && input->is_array() && input->as_array().size() == 1);
  EXPECT_EQ(member(input->as_array()[0], "text"), json::to_text(json::Value("Rule: " + sentence)));
  const json::Value* questions = body->find("questions");
  ASSERT_TRUE(questions && questions->is_array());
  EXPECT_EQ(questions->as_array().size(), 6u);
}

TEST(RuleReadingStandIn, OfflineFromTheServerThePlainReadingAnswersAtOnce) {
  Rig r;
  r.server.script(scripted(kAnswers));
  const std::string sentence = "When Alice writes, bump it Clients";
  EXPECT_EQ(r.read(sentence), rules::read(sentence));
  EXPECT_TRUE(r.decisions().empty());
}

}  // namespace rule_reading_stand_in_test
}  // namespace orvel_engine::worker
