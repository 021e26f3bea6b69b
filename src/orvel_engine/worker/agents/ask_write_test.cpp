// Written answers to questions over mail through a stand-in for the agent
// server: a reply that passes the checks, one citing mail it was not given,
// unusable replies, a failing, an absent and a silent server, and a
// question without sources.

#include "orvel_engine/worker/agents/agent_link.hpp"
#include "orvel_engine/worker/agents/ask_write.hpp"

#include <gtest/gtest.h>

#include "orvel_core/task/select.hpp"
#include "orvel_engine/read/ask.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_engine::worker {
namespace ask_write_test {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::answer::MorvaneModel;
using orvel_api::know::Asked;
using orvel_api::know::KnowAnswer;
using orvel_core::Err;
using Reply = orvel_core::Result<std::string, morvane::Failed>;

// What the stand-in server replies and the prompts it was sent.
struct Model {
  Reply reply = std::string("NONE");
  std::vector<std::string> prompts;
};

struct Rig : testing::AccountRig {
  Rig() : AccountRig(true, {&orvel_store::schema::Steps::init_credentials}) {
    w().agents().link().registrations = rig.folder() / "state";
    w().agents().link().models = [](morvane::Client) -> asio::awaitable<orvel_core::Result<std::vector<MorvaneModel>, morvane::Failed>> {
      co_return std::vector<MorvaneModel>{{"morvane", "big", "Big"}};
    };
    auto seen = model;
    w().agents().link().prompt = [seen](morvane::Client, std::string prompt) -> asio::awaitable<Reply> {
      seen->prompts.push_back(std::move(prompt));
      co_return seen->reply;
    };
  }
  void connect() {
    const Outcome got = run(cmd::Command(cmd::ConnectMorvane{"http://127.0.0.1:4096", orvel_core::SecretText("pw")}));
    ASSERT_TRUE(got);
    const auto* m = std::get_if<Answer::Morvane>(&got->v);
    ASSERT_TRUE(m && m->value.on);
  }
  Asked write(const Asked& asked) {
    const Outcome got = run(cmd::Command(cmd::Know{orvel_api::know::Know(orvel_api::know::Know::Write{asked})}));
    EXPECT_TRUE(got);
    if (!got) return {};
    const auto* k = std::get_if<Answer::Know>(&got->v);
    EXPECT_TRUE(k);
    if (!k) return {};
    const auto* a = std::get_if<KnowAnswer::Asked>(&k->value.v);
    EXPECT_TRUE(a);
    return a ? a->value : Asked{};
  }
  std::shared_ptr<Model> model = std::make_shared<Model>();
};

Asked three_sources() {
  Asked a;
  a.question = "When does the flight leave?";
  a.sources.resize(3);
  a.sources[0].from = "Ann Lee";
  a.sources[0].passage = "The flight leaves at 9am.";
  a.sources[1].from = "bo@example.com";
  a.sources[1].passage = "Gate 4.";
  a.sources[2].from = "Cy";
  a.sources[2].passage = "Bring your passport.";
  a.answer = "The flight leaves at 9am.";
  a.cites = {0};
  a.can_write = true;
  return a;
}

TEST(AskWrite, TheModelsRepliesThroughTheChecks) {
  struct Case {
    std::string name;
    Reply reply;
    std::optional<std::string> answer;
    std::vector<std::uint64_t> cites;
    bool written;
  };
  const Asked given = three_sources();
  const std::vector<Case> cases = {
      {"a reply that passes", std::string("You leave at 9am [1], from gate 4 [2]."),
       "You leave at 9am, from gate 4.", {0, 1}, true},
      {"a reply citing mail it was not given", std::string("You leave at 9am [7]."), "You leave at 9am.", {}, true},
      {"an empty reply", std::string("  "), given.answer, {0}, false},
      {"a reply too long", std::string(601, 'x'), given.answer, {0}, false},
      {"NONE", std::string("None."), given.answer, {0}, false},
      {"an unreachable server", Reply(Err(morvane::Failed::Unreachable)), given.answer, {0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.connect();
    r.model->reply = c.reply;
    const Asked got = r.write(given);
    EXPECT_EQ(got.answer, c.answer);
    EXPECT_EQ(got.cites, c.cites);
    EXPECT_EQ(got.written, c.written);
    EXPECT_FALSE(got.can_write);
    EXPECT_EQ(got.sources, given.sources);
    ASSERT_EQ(r.model->prompts.size(), 1u);
    const std::string& prompt = r.model->prompts[0];
    EXPECT_NE(prompt.find("Question: When does the flight leave?\n"), std::string::npos);
    EXPECT_NE(prompt.find("\n[2] From bo, "), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("Subject: (No subject)\nBring your passport.\n"), std::string::npos) << prompt;
  }
}

TEST(AskWrite, WithoutSourcesOrAServerTheModelIsNotAsked) {
  struct Case {
    std::string name;
    bool connected;
    bool sources;
    bool can_write;
  };
  const std::vector<Case> cases = {
      {"the server is off", false, true, true},
      {"no sources", true, false, true},
      {"not writable", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    if (c.connected) r.connect();
    Asked given = three_sources();
    if (!c.sources) given.sources.clear();
    given.can_write = c.can_write;
    r.model->reply = std::string("You leave at 9am [1].");
    Asked want = given;
    want.can_write = false;
    EXPECT_EQ(r.write(given), want);
    EXPECT_TRUE(r.model->prompts.empty());
  }
}

TEST(AskWrite, ASilentServerIsGivenUpAtTheLimit) {
  auto built = orvel_core::task::Runtime::build({});
  ASSERT_TRUE(built);
  auto rt = std::move(*built);
  morvane::PromptCall silent = [](morvane::Client, std::string) -> asio::awaitable<Reply> {
    co_await orvel_core::task::sleep(std::chrono::seconds(5));
    co_return std::string("You leave at 9am [1].");
  };
  const Asked given = three_sources();
  Done done = rt->block_on(asking::write_job(silent, morvane::Client{}, given, "prompt", 7, std::chrono::milliseconds(50)));
  rt->shutdown();
  // Had the reply been waited for, it would have been written.
  const auto* answered = std::get_if<Done::Answered>(&done.v);
  ASSERT_NE(answered, nullptr);
  EXPECT_EQ(answered->request, 7u);
  Asked want = given;
  want.can_write = false;
  EXPECT_EQ(answered->outcome, Outcome(Answer(Answer::Know{KnowAnswer(KnowAnswer::Asked{want})})));
}

}  // namespace ask_write_test
}  // namespace orvel_engine::worker
