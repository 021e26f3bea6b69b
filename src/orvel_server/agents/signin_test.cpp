// Browser sign-ins for agents: the remembered outcomes and their room, the
// status tool's arguments, a sign-in started on its own hub connection and
// followed to its end, and the add_account checks before anything starts.

#include "orvel_server/agents/signin.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "orvel_api/providers.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/agents/tools.hpp"
#include "orvel_server/http/served_testing.hpp"
#include "orvel_server/hub/hub_testing.hpp"

namespace orvel_server::agents::signin {
namespace {

namespace json = orvel_core::json;

std::string canon(std::string_view text) {
  auto parsed = json::parse(text);
  return parsed ? json::to_text(*parsed) : std::string(text);
}
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_api::fault::Fault;

std::string refusal_text(const tools::CallResult& r) {
  if (!r) return "(failed: " + r.error().message + ")";
  if (!r->find("isError")->as_bool()) return "(not a refusal)";
  return std::string(r->find("content")->as_array().begin()->find("text")->as_string());
}

std::string refusal_text(const json::Value& r) { return refusal_text(tools::CallResult(r)); }

TEST(SignIns, RoomIsMadeFromTheLowestFinishedNumber) {
  // Numbers far above any a test's sign-in gets, so the table is this test's own.
  const std::uint64_t base = 1'000'000;
  for (std::uint64_t n = base; n < base + 32; ++n)
    remember(n, n == base + 2 || n == base + 5 ? SignIn{SignIn::Failed{"no"}} : SignIn{SignIn::Waiting{"W", "google"}});
  remember(base + 40, SignIn{SignIn::Waiting{"W", "google"}});
  EXPECT_FALSE(recall(base + 2));
  EXPECT_TRUE(recall(base));
  EXPECT_TRUE(recall(base + 5));
  remember(base + 41, SignIn{SignIn::Waiting{"W", "google"}});
  EXPECT_FALSE(recall(base + 5));
  // Every entry waiting: the lowest goes, and comes back when it ends.
  remember(base + 42, SignIn{SignIn::Waiting{"W", "google"}});
  EXPECT_FALSE(recall(base));
  remember(base, SignIn{SignIn::Added{"W"}});
  EXPECT_EQ(recall(base), (SignIn{SignIn::Added{"W"}}));
  // Replacing a number's state keeps the others.
  remember(base + 42, SignIn{SignIn::Failed{"why"}});
  EXPECT_EQ(recall(base + 42), (SignIn{SignIn::Failed{"why"}}));
  EXPECT_TRUE(recall(base + 41));
}

TEST(SignIns, StatusArguments) {
  // The table is the process's own: each state is asked for as soon as it is
  // kept, before a later one may make room by dropping it.
  auto status = [](std::string_view args) { return sign_in_status(*json::parse(args)); };
  auto shown = [&](std::string_view args) {
    auto r = status(args);
    const json::Value* content = r ? r->find("structuredContent") : nullptr;
    return content != nullptr ? json::to_text(*content) : refusal_text(r);
  };
  remember(2'000'000, SignIn{SignIn::Waiting{"Work", "microsoft"}});
  EXPECT_EQ(shown(R"({"request":2000000})"), canon(R"({"state":"waiting","kind":"microsoft","name":"Work"})"));
  remember(2'000'001, SignIn{SignIn::Added{"Home"}});
  for (int twice = 0; twice < 2; ++twice)
    EXPECT_EQ(shown(R"({"request":2000001})"), canon(R"({"state":"added","account":"Home"})"));
  remember(2'000'002, SignIn{SignIn::Failed{"The sign-in wasn't finished."}});
  EXPECT_EQ(shown(R"({"request":2000002})"), canon(R"({"state":"failed","why":"The sign-in wasn't finished."})"));
  EXPECT_EQ(refusal_text(status(R"({"request":-1})")), "No sign-in with that number.");
  EXPECT_EQ(refusal_text(status(R"({"request":1999999})")), "No sign-in with that number.");
  struct Case {
    const char* args;
    const char* error;
  };
  const Case errors[] = {
      {"[]", "The arguments must be an object."},         {"{}", "request is needed."},
      {R"({"request":null})", "request is needed."},      {R"({"request":3.0})", "request must be a whole number."},
      {R"({"request":"5"})", "request must be a whole number."},
      {R"({"request":9223372036854775808})", "request must be a whole number."},
      {R"({"request":true})", "request must be a whole number."},
  };
  for (const auto& c : errors) {
    auto r = status(c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error().message, c.error) << c.args;
  }
}

TEST(SignIns, FramesOfOtherKindsAndNumbersAreSkipped) {
  EXPECT_EQ(answered(*json::parse(R"({"err":"Offline"})")).error(), Fault(Fault::Offline{}));
  EXPECT_EQ(answered(*json::parse(R"({"err":5})")).error(), Fault(Fault::Invalid{}));
  EXPECT_TRUE(std::holds_alternative<Answer::Connected>(answered(*json::parse(R"({"ok":"Connected"})"))->v));
  EXPECT_EQ(answered(*json::parse(R"({"ok":{"Nothing":1}})")).error(), Fault(Fault::Invalid{}));
}

struct Rigs {
  hub::testing::Rig rig;
  Limits limits{std::chrono::milliseconds(2000), std::chrono::milliseconds(2000), std::chrono::milliseconds(200)};

  orvel_core::task::JoinHandle<json::Value> start(std::string name) {
    hub::Hub hub = *rig.hub;
    orvel_api::command::Command add = hub::testing::command(R"({"Add":{"Microsoft":{"name":"Work","client":"BuiltIn","paste":false,"authority":null,"imap":null,"smtp":null,"test_ca":null}}})");
    std::string kind = "microsoft";
    return rig.rt->spawn(begin(std::move(hub), std::move(add), std::move(name), std::move(kind), limits));
  }
  std::uint64_t engine_id(std::size_t n) {
    EXPECT_TRUE(rig.submitted(n));
    return rig.submissions()[n - 1].id;
  }
};

// Waits for the background follower to record a final state.
std::optional<SignIn> finished(std::uint64_t request) {
  for (int i = 0; i < 500; ++i) {
    auto got = recall(request);
    if (got && !std::holds_alternative<SignIn::Waiting>(got->v)) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return recall(request);
}

TEST(SignIns, ALinkIsAnsweredAndTheSignInFollowedToItsEnd) {
  Rigs rigs;
  const std::uint64_t expected = next_request();
  auto pending = rigs.start("Work");
  const std::uint64_t id = rigs.engine_id(1);
  rigs.rig.events({Event(Event::SignIn{"https://login.example/auth", id, false})});
  auto joined = pending.blocking_join();
  ASSERT_TRUE(joined);
  const json::Value* got = joined->find("structuredContent");
  ASSERT_NE(got, nullptr) << json::to_text(*joined);
  EXPECT_EQ(got->find("request")->as_unsigned(), expected);
  EXPECT_EQ(got->find("sign_in_url")->as_string(), "https://login.example/auth");
  EXPECT_EQ(got->find("next")->as_string(),
            "Give this link to the person to open in a browser on this computer and sign in. Then call sign_in_status "
            "with this request.");
  EXPECT_EQ(recall(expected), (SignIn{SignIn::Waiting{"Work", "microsoft"}}));
  rigs.rig.answer(id, Answer(Answer::Connected{}));
  EXPECT_EQ(finished(expected), (SignIn{SignIn::Added{"Work"}}));
  EXPECT_EQ(next_request(), expected + 1);
}

TEST(SignIns, AnotherAddressIsRefusedAndTheSignInCancelled) {
  Rigs rigs;
  auto pending = rigs.start("Work");
  const std::uint64_t id = rigs.engine_id(1);
  rigs.rig.events({Event(Event::SignIn{"https://login.example/auth", id, false})});
  auto joined = pending.blocking_join();
  ASSERT_TRUE(joined);
  const std::uint64_t request = joined->find("structuredContent")->find("request")->as_unsigned();
  rigs.rig.answer(id, Answer(Answer::SignedInAs{request, "eve@example.org", "ann@example.org"}));
  EXPECT_EQ(finished(request),
            (SignIn{SignIn::Failed{"You signed in as eve@example.org, not ann@example.org. Nothing was added."}}));
  ASSERT_TRUE(rigs.rig.submitted(2));
  const auto* cancel = std::get_if<orvel_api::command::CancelGoogle>(&rigs.rig.submissions()[1].command.v);
  ASSERT_NE(cancel, nullptr);
}

TEST(SignIns, NoLinkOrAnEarlyAnswerStartsNothing) {
  Rigs rigs;
  rigs.limits.link = std::chrono::milliseconds(50);
  const std::uint64_t silent = next_request();
  auto quiet = rigs.start("Work");
  (void)rigs.engine_id(1);
  auto none = quiet.blocking_join();
  ASSERT_TRUE(none);
  EXPECT_EQ(refusal_text(*none), "Tovra didn't start the sign-in. Try again.");
  EXPECT_FALSE(recall(silent));

  rigs.limits.link = std::chrono::milliseconds(5000);
  const std::uint64_t early = next_request();
  auto failing = rigs.start("Work");
  rigs.rig.answer(rigs.engine_id(2), orvel_core::Err(Fault(Fault::Offline{})));
  auto failed = failing.blocking_join();
  ASSERT_TRUE(failed);
  const std::string words = tools::fault_words(Fault(Fault::Offline{}));
  EXPECT_EQ(refusal_text(*failed), words);
  EXPECT_EQ(recall(early), (SignIn{SignIn::Failed{words}}));
}

struct ToolRigs {
  hub::testing::Rig hub;
  http::testing::ServedRig front;
  std::shared_ptr<Agents> agents = Agents::make(front.dir.path());
  const tools::Caller caller{"claude-code", "Claude Code"};
  ToolRigs() {
    front.served->hub = std::make_shared<hub::Hub>(*hub.hub);
    (void)agents->clients.seen("claude-code");
  }
  tools::CallResult run(std::string_view arguments) {
    std::shared_ptr<const http::Served> served = front.served;
    const std::string tool = "add_account";
    const json::Value args = *json::parse(arguments);
    return hub.rt->block_on(tools::call(served, agents, caller, tool, args));
  }
};

TEST(AddAccount, TheRightThenTheArguments) {
  ToolRigs rigs;
  EXPECT_EQ(refusal_text(rigs.run(R"({"kind":5})")),
            "Changing the setup is off for Claude Code on this computer. The person can allow it with \"orvelctl agents allow CLIENT manage\".");
  ASSERT_TRUE(rigs.agents->clients.set("claude-code", Tier::Manage, true));
  struct Case {
    const char* args;
    const char* error;
  };
  const std::string long_name(81, 'a');
  const Case errors[] = {
      {"{}", "kind is needed: google or microsoft."},
      {R"({"kind":""})", "kind is needed: google or microsoft."},
      {R"({"kind":"Google"})", "kind must be google or microsoft."},
      {R"({"kind":5})", "kind must be a string."},
      {R"({"kind":"google","name":7})", "name must be a string."},
      {R"({"kind":"google","api_base":"https://127.0.0.1:9"})", "api_base is for test builds"},
      {R"({"kind":"microsoft","client":"c1"})", "client is only for Google accounts."},
      {R"({"kind":"microsoft","tenant":"contoso"})", "app_id and tenant are for a Microsoft registration."},
      {R"({"kind":"google","app_id":"00000000-0000-0000-0000-000000000000"})",
       "app_id and tenant are for a Microsoft registration."},
      {R"({"kind":"microsoft","app_id":"00000000-0000-0000-0000000000000000"})",
       "Invalid Microsoft application ID or tenant."},
      {R"({"kind":"microsoft","app_id":"0000000g-0000-0000-0000-000000000000"})",
       "Invalid Microsoft application ID or tenant."},
      {R"({"kind":"microsoft","app_id":"00000000-0000-0000-0000-000000000000","tenant":"a b"})",
       "Invalid Microsoft application ID or tenant."},
  };
  for (const auto& c : errors) {
    auto r = rigs.run(c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error().message, c.error) << c.args;
  }
  auto longer = rigs.run(R"({"kind":"microsoft","name":")" + long_name + R"("})");
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message, "name must be 80 characters or fewer.");
  EXPECT_TRUE(rigs.hub.submissions().empty());
}

TEST(AddAccount, GoogleWithoutASignedInAccountIsAdvisedToUseAnAppPassword) {
  if (orvel_api::provider::google_sign_in_offered()) GTEST_SKIP() << "Google sign-in is on in this environment";
  ToolRigs rigs;
  ASSERT_TRUE(rigs.agents->clients.set("claude-code", Tier::Manage, true));
  std::shared_ptr<const http::Served> served = rigs.front.served;
  const std::string tool = "add_account";
  const json::Value args = *json::parse(R"({"kind":"google","name":"  Personal  "})");
  auto pending = rigs.hub.rt->spawn(tools::call(served, rigs.agents, rigs.caller, tool, args));
  ASSERT_TRUE(rigs.hub.submitted(1));
  EXPECT_TRUE(std::holds_alternative<orvel_api::command::Directory>(rigs.hub.submissions()[0].command.v));
  orvel_api::accounts::DirectoryPage page;
  page.accounts.resize(1);
  page.accounts[0].info.id = "personal";
  page.accounts[0].info.name = "Personal";
  page.accounts[0].info.kind = "imap";
  rigs.hub.answer(rigs.hub.submissions()[0].id, Answer(Answer::Directory{page}));
  auto joined = pending.blocking_join();
  ASSERT_TRUE(joined && *joined);
  EXPECT_EQ(json::to_text(*(*joined)->find("structuredContent")), json::to_text(app_password_route()));
  EXPECT_EQ(rigs.hub.submissions().size(), 1u);
  const json::Value advice = app_password_route();
  EXPECT_EQ(advice.find("state")->as_string(), "use_app_password");
  EXPECT_EQ(advice.find("next")->as_string(),
            "Ask the person to make an app password on that page, then call add_imap_account with host "
            "imap.gmail.com, port 993, tls Implicit, user the full address, that app password, and smtp {host "
            "smtp.gmail.com, port 465, tls Implicit}.");
}

TEST(MoveGoogleAccount, StartsTheSignInOfTheAccountWithTheOtherClient) {
  ToolRigs rigs;
  ASSERT_TRUE(rigs.agents->clients.set("claude-code", Tier::Manage, true));
  std::shared_ptr<const http::Served> served = rigs.front.served;
  const std::string tool = "move_google_account";
  const json::Value args = *json::parse(R"({"account":"g1","client":"c2"})");
  const std::uint64_t request = next_request();
  auto pending = rigs.hub.rt->spawn(tools::call(served, rigs.agents, rigs.caller, tool, args));
  ASSERT_TRUE(rigs.hub.submitted(1));
  const auto s = rigs.hub.submissions();
  const auto* move = std::get_if<orvel_api::command::MoveGoogleAccount>(&s[0].command.v);
  ASSERT_NE(move, nullptr);
  EXPECT_EQ(move->account, "g1");
  EXPECT_EQ(move->client, "c2");
  EXPECT_FALSE(move->paste);
  rigs.hub.events({Event(Event::SignIn{"https://accounts.example/auth", s[0].id, false})});
  auto joined = pending.blocking_join();
  ASSERT_TRUE(joined && *joined);
  EXPECT_EQ((*joined)->find("structuredContent")->find("request")->as_unsigned(), request);
  EXPECT_EQ(recall(request), (SignIn{SignIn::Waiting{"g1", "google"}}));
  rigs.hub.answer(s[0].id, Answer(Answer::Connected{}));
  EXPECT_EQ(finished(request), (SignIn{SignIn::Added{"g1"}}));
}

}  // namespace
}  // namespace orvel_server::agents::signin
