// The setup tools: an engine command by its JSON form with its tier, its
// confirmation and the commands agents may not run; a route of the service
// called over loopback as the local app; and the status picture.

#include "orvel_server/agents/setup.hpp"

#include <gtest/gtest.h>

#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/agents/tools.hpp"
#include "orvel_server/http/served_testing.hpp"
#include "orvel_server/hub/hub_testing.hpp"
#include "orvel_server/registration_testing.hpp"

namespace orvel_server::agents::setup {
namespace {

namespace json = orvel_core::json;

std::string canon(std::string_view text) {
  auto parsed = json::parse(text);
  return parsed ? json::to_text(*parsed) : std::string(text);
}
namespace reg = registration_testing;
using orvel_api::answer::Answer;

constexpr const char* kSetupOff =
    "Changing the setup is off for Claude Code on this computer. The person can allow it with \"orvelctl agents "
    "allow CLIENT manage\".";
constexpr const char* kSendOff =
    "Sending is off for Claude Code on this computer. The person can allow it with \"orvelctl agents allow CLIENT "
    "send\".";

struct Rigs {
  hub::testing::Rig hub;
  http::testing::ServedRig front;
  std::shared_ptr<Agents> agents = Agents::make(front.dir.path());
  const tools::Caller caller{"claude-code", "Claude Code"};
  Rigs() {
    front.served->hub = std::make_shared<hub::Hub>(*hub.hub);
    (void)agents->clients.seen("claude-code");
  }
  void allow(Tier tier) { ASSERT_TRUE(agents->clients.set("claude-code", tier, true)); }

  // A call the engine is not asked for (or is answered for by `answer`).
  tools::CallResult run(std::string_view name, std::string_view arguments) {
    std::shared_ptr<const http::Served> served = front.served;
    const std::string tool(name);
    const json::Value args = *json::parse(arguments);
    return hub.rt->block_on(tools::call(served, agents, caller, tool, args));
  }
  // A call whose engine asks are answered in turn; the commands handed over.
  tools::CallResult answered(std::string_view name, std::string_view arguments, std::vector<hub::AnswerResult> answers,
                             std::vector<orvel_api::command::Command>* asked = nullptr) {
    std::shared_ptr<const http::Served> served = front.served;
    const std::string tool(name);
    const json::Value args = *json::parse(arguments);
    const std::size_t before = hub.submissions().size();
    auto pending = hub.rt->spawn(tools::call(served, agents, caller, tool, args));
    for (std::size_t i = 0; i < answers.size(); ++i) {
      EXPECT_TRUE(hub.submitted(before + i + 1));
      const auto s = hub.submissions();
      if (s.size() <= before + i) break;
      if (asked != nullptr) asked->push_back(s[before + i].command);
      hub.answer(s[before + i].id, std::move(answers[i]));
    }
    auto joined = pending.blocking_join();
    EXPECT_TRUE(joined);
    return joined ? std::move(*joined) : tools::CallResult(orvel_core::Err(tools::CallError{true, "cancelled"}));
  }
};

std::string refusal_text(const tools::CallResult& r) {
  if (!r) return "(failed: " + r.error().message + ")";
  if (!r->find("isError")->as_bool()) return "(not a refusal)";
  return std::string(r->find("content")->as_array().begin()->find("text")->as_string());
}

const json::Value& content(const tools::CallResult& r) {
  static const json::Value none;
  if (!r || r->find("isError")->as_bool()) return none;
  return *r->find("structuredContent");
}

TEST(RunCommand, AUnitNameRunsAndAnswersTheDirectory) {
  Rigs rigs;
  orvel_api::accounts::DirectoryPage page;
  page.accounts.resize(1);
  page.accounts[0].info.id = "work";
  std::vector<orvel_api::command::Command> asked;
  auto r = rigs.answered("run_command", R"({"command":"Directory"})", {Answer(Answer::Directory{page})}, &asked);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<orvel_api::command::Directory>(asked[0].v));
  const json::Value& got = content(r);
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got.as_object().size(), 1u);
  const json::Value* accounts = got.find("answer")->find("Directory")->find("accounts");
  ASSERT_NE(accounts, nullptr);
  EXPECT_EQ(accounts->as_array().begin()->find("info")->find("id")->as_string(), "work");
}

TEST(RunCommand, ArgumentErrorsAndRefusalsInTheirOrder) {
  Rigs rigs;
  const std::string shape = "command must be a command's name, or an object with one key: the command's name";
  for (const char* args : {R"({"command":{"Sync":{},"Mute":{}}})", R"({"command":5})", R"({})",
                           R"({"command":{}})", R"({"command":null})", R"({"command":["Directory"]})"}) {
    auto r = rigs.run("run_command", args);
    ASSERT_FALSE(r) << args;
    EXPECT_FALSE(r.error().unknown);
    EXPECT_EQ(r.error().message, shape) << args;
  }
  struct Case {
    const char* args;
    std::string refusal;
  };
  const std::string setup_off = std::string(kSetupOff);
  const std::string confirm = "Set confirm to true to make this change. Nothing was changed.";
  const Case without_rights[] = {
      {R"({"command":"RunSendCheck"})", "Send checks are a local developer diagnostic."},
      {R"({"command":{"ConfirmSendCheck":{}}})", "Send checks are a local developer diagnostic."},
      // The right comes before the confirmation and the reader.
      {R"({"command":{"SendDraft":{"nonsense":1}}})", std::string(kSendOff)},
      {R"({"command":{"TrashMessages":5}})", setup_off},
      {R"({"command":"NoSuchCommand"})", setup_off},
      {R"({"command":{"DiscardDraft":{"id":"d1"}}})", confirm},
      {R"({"command":{"DiscardDraft":{"id":"d1"}},"confirm":"true"})", confirm},
      {R"({"command":{"SubmitMail":{"action":"Trash"}}})", confirm},
      {R"({"command":{"Act":{"edit":"Trash"}},"confirm":1})", confirm},
      {R"({"command":"Attachment"})", "Use read_attachment to read the file without a host path."},
  };
  for (const auto& c : without_rights) EXPECT_EQ(refusal_text(rigs.run("run_command", c.args)), c.refusal) << c.args;
  rigs.allow(Tier::Manage);
  const Case with_manage[] = {
      {R"({"command":{"Remove":"work"}})", confirm},
      {R"({"command":{"Remove":"work"},"confirm":"true"})", confirm},
      {R"({"command":{"Add":{"Google":{"name":"g"}}}})",
       "Use add_account for Google and Microsoft accounts: it returns the sign-in link."},
      {R"({"command":{"Test":"Microsoft"}})",
       "Use add_account for Google and Microsoft accounts: it returns the sign-in link."},
      {R"({"command":{"AddGoogleClient":{"api_base":"https://127.0.0.1:1"}}})",
       "Use the configured provider to check a client."},
      {R"({"command":{"CheckGoogleClient":{"api_base":"https://127.0.0.1:1"}}})",
       "Use the configured provider to check a client."},
      {R"({"command":{"ConnectMorvane":{"address":"http://127.0.0.1:9","password":null}}})",
       "Connect the local Morvane registration, or set another server in Tovra."},
  };
  for (const auto& c : with_manage) EXPECT_EQ(refusal_text(rigs.run("run_command", c.args)), c.refusal) << c.args;
  for (const char* args : {R"({"command":"NoSuchCommand"})", R"({"command":{"Remove":5},"confirm":true})",
                           R"({"command":{"CheckGoogleClient":{"api_base":null}}})"}) {
    auto r = rigs.run("run_command", args);
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error().message, "Invalid arguments for the engine command.") << args;
  }
  // Nothing so far reached the engine.
  EXPECT_TRUE(rigs.hub.submissions().empty());
}

TEST(RunCommand, ConfirmedAndAgentServerCommandsReachTheEngine) {
  Rigs rigs;
  rigs.allow(Tier::Manage);
  std::vector<orvel_api::command::Command> asked;
  auto removed = rigs.answered("run_command", R"({"command":{"Remove":"work"},"confirm":true})",
                               {Answer(Answer::Removed{})}, &asked);
  EXPECT_TRUE(content(removed).find("answer") != nullptr) << refusal_text(removed);
  auto morvane = rigs.answered("run_command", R"({"command":{"ConnectMorvane":{"address":null,"password":null}}})",
                               {Answer(Answer::Removed{})}, &asked);
  EXPECT_TRUE(content(morvane).find("answer") != nullptr) << refusal_text(morvane);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<orvel_api::command::Remove>(asked[0].v));
  EXPECT_TRUE(std::holds_alternative<orvel_api::command::ConnectMorvane>(asked[1].v));
}

TEST(RunCommand, AFaultIsShownInItsWords) {
  Rigs rigs;
  auto r = rigs.answered("run_command", R"({"command":"Directory"})",
                         {orvel_core::Err(orvel_api::fault::Fault(orvel_api::fault::Fault::Invalid{}))});
  EXPECT_EQ(refusal_text(r), "Tovra couldn't do that with these arguments.");
}

TEST(EngineAnswer, TheSizeLimitIsFourHundredThousandBytes) {
  auto sized = [](std::size_t total) {
    // {"DraftIds":["xxx"]}: 17 bytes around the text.
    return Answer(Answer::DraftIds{{std::string(total - 17, 'x')}});
  };
  std::string text;
  ASSERT_TRUE(orvel_api::answer::append_text(text, sized(400'000)));
  ASSERT_EQ(text.size(), 400'000u);
  const json::Value at = engine_answer(sized(400'000));
  EXPECT_FALSE(at.find("isError")->as_bool());
  const json::Value over = engine_answer(sized(400'001));
  EXPECT_TRUE(over.find("isError")->as_bool());
  EXPECT_EQ(over.find("content")->as_array().begin()->find("text")->as_string(),
            "The answer is too large for one call. Ask for less (a smaller limit or one conversation).");
}

TEST(Definitions, StatusRunCommandAndServiceInOrder) {
  const auto d = definitions();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].find("name")->as_string(), "status");
  EXPECT_EQ(d[1].find("name")->as_string(), "run_command");
  EXPECT_EQ(d[2].find("name")->as_string(), "service");
  EXPECT_EQ(d[1].find("description")->as_string().size(), 397u);
  EXPECT_EQ(d[2].find("description")->as_string().size(), 426u);
  // The tool list offers them after the writing tools, placed and tiered.
  const auto listed = tools::list();
  std::vector<std::string> names;
  for (const auto& t : listed) names.emplace_back(t.find("name")->as_string());
  auto at = std::find(names.begin(), names.end(), "status");
  ASSERT_NE(at, names.end());
  ASSERT_LT(at + 2, names.end());
  EXPECT_EQ(*(at - 1), "undo_send");
  EXPECT_EQ(*(at + 1), "run_command");
  EXPECT_EQ(*(at + 2), "service");
  const auto& run = listed[static_cast<std::size_t>(at + 1 - names.begin())];
  EXPECT_EQ(run.find("x-tovra-group")->as_string(), "Advanced");
  EXPECT_EQ(run.find("x-tovra-tier")->as_string(), "per-operation");
}

TEST(HidePairing, RemovesCodesAndInvitationsEverywhere) {
  json::Value v = *json::parse(R"({"code":"1","Code":"2","offers":[{"invite":"x","name":"a","inner":{"code":3}}]})");
  hide_pairing(v);
  EXPECT_EQ(json::to_text(v), canon(R"({"Code":"2","offers":[{"name":"a","inner":{}}]})"));
}

struct RouteRigs : Rigs {
  reg::Server server;
  std::optional<reg::HeldLock> lock;
  RouteRigs() {
    front.served->port = server.port();
    reg::register_service(front.dir.path(), server.url());
    lock.emplace(front.dir.path());
  }
};

TEST(Service, RefusalsBeforeAnyRequest) {
  RouteRigs rigs;
  const std::string setup_off = std::string(kSetupOff);
  const std::string confirm = "Set confirm to true to change this setting. Nothing was changed.";
  const std::string nope = "Tovra doesn't let agents use that.";
  struct Case {
    const char* args;
    std::string refusal;
  };
  const Case cases[] = {
      {R"({"method":"get","path":"/api/mesh"})", nope},
      {R"({"method":"GET","path":"/api/remote?x=1"})", nope},
      {R"({"method":"GET","path":"/api//mesh"})", nope},
      {R"({"method":"GET","path":"/api/mesh/"})", nope},
      {R"({"method":"GET","path":"api/mesh"})", nope},
      {R"({"method":5,"path":"/api/mesh"})", nope},
      {R"({"method":"GET","path":"/api/mesh/pairings/p1"})", setup_off},
      {R"({"method":"DELETE","path":"/api/devices/0123456789abcdef"})", setup_off},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_text(rigs.run("service", c.args)), c.refusal) << c.args;
  rigs.allow(Tier::Manage);
  EXPECT_EQ(refusal_text(rigs.run("service", R"({"method":"DELETE","path":"/api/devices/0123456789abcdef"})")),
            confirm);
  EXPECT_EQ(refusal_text(rigs.run("service", R"({"method":"PUT","path":"/api/remote","body":{"enabled":true}})")),
            confirm);
  EXPECT_TRUE(rigs.server.seen().empty());
}

TEST(Service, CallsTheRouteAsTheLocalApp) {
  RouteRigs rigs;
  rigs.allow(Tier::Manage);
  rigs.server.on("GET /api/mesh", {200, R"({"self":"s_1","code":"kept","token":"t"})"});
  rigs.server.on("GET /api/mesh/offers", {200, R"({"offers":[{"code":"123456","name":"Desk","invite":"i"}]})"});
  rigs.server.on("PUT /api/mesh/name", {204, ""});
  rigs.server.on("DELETE /api/devices/0123456789abcdef", {200, "{}"});
  rigs.server.on("GET /api/devices", {404, R"({"error":"No such thing"})"});
  rigs.server.on("GET /api/remote", {500, "oops"});

  auto mesh = rigs.run("service", R"({"method":"GET","path":"/api/mesh"})");
  EXPECT_EQ(json::to_text(content(mesh)), canon(R"({"status":200,"answer":{"self":"s_1","code":"kept","token":"[hidden]"}})"));
  auto offers = rigs.run("service", R"({"method":"GET","path":"/api/mesh/offers"})");
  EXPECT_EQ(json::to_text(content(offers)), canon(R"({"status":200,"answer":{"offers":[{"name":"Desk"}]}})"));
  auto named = rigs.run("service", R"({"method":"PUT","path":"/api/mesh/name"})");
  EXPECT_EQ(json::to_text(content(named)), canon(R"({"status":204,"answer":null})"));
  auto removed =
      rigs.run("service", R"({"method":"DELETE","path":"/api/devices/0123456789abcdef","confirm":true})");
  EXPECT_EQ(json::to_text(content(removed)), canon(R"({"status":200,"answer":{}})"));
  EXPECT_EQ(refusal_text(rigs.run("service", R"({"method":"GET","path":"/api/devices"})")),
            "Tovra's service refused that (404): No such thing.");
  EXPECT_EQ(refusal_text(rigs.run("service", R"({"method":"GET","path":"/api/remote"})")),
            "Tovra's service refused that (500).");

  const auto seen = rigs.server.seen();
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& s : seen)
    EXPECT_NE(s.head.find(std::string("Authorization: Bearer ") + std::string(reg::kSecret)), std::string::npos);
  EXPECT_EQ(seen[0].head.find("Content-Type"), std::string::npos);
  EXPECT_EQ(seen[2].method, "PUT");
  EXPECT_EQ(seen[2].body, "{}");
  EXPECT_NE(seen[2].head.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(seen[3].method, "DELETE");
  EXPECT_TRUE(seen[3].body.empty());
}

TEST(Service, NoServiceOrNoAnswer) {
  RouteRigs rigs;
  EXPECT_EQ(refusal_text(rigs.run("service", R"({"method":"GET","path":"/api/mesh/reach"})")),
            "Tovra's service refused that (404).");
  rigs.server.close();
  EXPECT_EQ(refusal_text(rigs.run("service", R"({"method":"GET","path":"/api/mesh"})")),
            "Tovra's service didn't answer.");
  std::filesystem::remove(rigs.front.dir.path() / "service.json");
  EXPECT_EQ(refusal_text(rigs.run("service", R"({"method":"GET","path":"/api/mesh"})")),
            "Tovra's service can't be found.");
}

TEST(ControlRows, CommandAndRouteRowsRunThroughTheSetupTools) {
  RouteRigs rigs;
  // An organize row any client may use: its command reaches the engine.
  std::vector<orvel_api::command::Command> asked;
  auto refreshed = rigs.answered("refresh_identities", R"({"account":"work"})", {Answer(Answer::Removed{})}, &asked);
  EXPECT_NE(content(refreshed).find("answer"), nullptr) << refusal_text(refreshed);
  ASSERT_EQ(asked.size(), 1u);
  const auto* refresh = std::get_if<orvel_api::command::RefreshIdentities>(&asked[0].v);
  ASSERT_NE(refresh, nullptr);
  // A manage row without the right, and a destructive row without confirm.
  EXPECT_EQ(refusal_text(rigs.run("remove_device", R"({"device":"0123456789abcdef","confirm":true})")),
            std::string(kSetupOff));
  rigs.allow(Tier::Manage);
  EXPECT_EQ(refusal_text(rigs.run("remove_device", R"({"device":"0123456789abcdef"})")),
            "Set confirm to true to make this change. Nothing was changed.");
  auto bad = rigs.run("remove_device", R"({"device":"0123456789ABCDEF","confirm":true})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Invalid arguments for remove_device; see its input schema.");
  EXPECT_TRUE(rigs.server.seen().empty());
  // The route row calls the service's own route with its confirm handed on.
  rigs.server.on("DELETE /api/devices/0123456789abcdef", {200, R"({"removed":true})"});
  auto removed = rigs.run("remove_device", R"({"device":"0123456789abcdef","confirm":true})");
  EXPECT_EQ(json::to_text(content(removed)), canon(R"({"status":200,"answer":{"removed":true}})"));
  rigs.server.on("PUT /api/mesh/reach", {200, "{}"});
  auto reach = rigs.run("set_mac_reach", R"({"tailnet":false,"lan":true})");
  EXPECT_EQ(json::to_text(content(reach)), canon(R"({"status":200,"answer":{}})"));
  const auto seen = rigs.server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/api/devices/0123456789abcdef");
  EXPECT_EQ(seen[1].body, canon(R"({"tailnet":false,"lan":true})"));
}

TEST(Status, RowsOfAccountsMorvaneAndMacs) {
  using namespace orvel_api::accounts;
  Account plain;
  plain.info.id = "work";
  plain.info.name = "Work";
  plain.info.kind = "imap";
  plain.rights.remote_writes = true;
  plain.inventory.messages = 120;
  plain.inventory.of_about = 5000;
  EXPECT_EQ(json::to_text(account_row(plain)), canon(R"({"id":"work","name":"Work","address":null,"kind":"imap","state":"up to date","can_send":false,)"
            R"("syncing":{"messages":120,"of_about":5000}})"));
  Account troubled = plain;
  troubled.info.address = "me@example.org";
  troubled.rights.remote_writes = false;
  troubled.rights.can_send = true;
  troubled.inventory.of_about = 120;
  troubled.trouble = Trouble{};
  troubled.trouble->kind = TroubleKind::SignIn;
  EXPECT_EQ(json::to_text(account_row(troubled)), canon(R"({"id":"work","name":"Work","address":"me@example.org","kind":"imap",)"
            R"("state":"needs to be signed in again","can_send":true,"read_only":true})"));
  troubled.trouble->reason = orvel_domain::statics::Kept("serverUnreachable");
  EXPECT_EQ(account_row(troubled).find("state")->as_string(), "can't reach the server");

  orvel_api::answer::Morvane morvane;
  morvane.model = orvel_api::answer::MorvaneModel{"p", "m", "Model M"};
  EXPECT_EQ(json::to_text(morvane_row(morvane)), canon(R"({"on":false})"));
  morvane.on = true;
  morvane.problem = orvel_api::answer::MorvaneProblem::Address;
  EXPECT_EQ(json::to_text(morvane_row(morvane)), canon(R"({"on":true,"model":"Model M","problem":"that address isn't a Morvane server"})"));

  orvel_api::mesh::ServerView here;
  here.id = "s_1";
  here.name = "Desk";
  here.state = orvel_api::mesh::ServerState::Here;
  EXPECT_EQ(json::to_text(mac_row(here, "s_1")), canon(R"({"name":"Desk","state":"here","this_mac":true})"));
  EXPECT_EQ(json::to_text(mac_row(here, "s_2")), canon(R"({"name":"Desk","state":"here"})"));
}

TEST(Status, AsksThreeQuestionsAndLeavesOutWhatFails) {
  Rigs rigs;
  rigs.allow(Tier::Send);
  orvel_api::accounts::DirectoryPage page;
  page.network = orvel_api::accounts::NetworkPath::Unmetered;
  orvel_api::mesh::MeshView mesh;
  mesh.this_ = "s_1";
  mesh.servers.resize(1);
  mesh.servers[0].id = "s_1";
  mesh.servers[0].name = "Desk";
  mesh.servers[0].state = orvel_api::mesh::ServerState::Here;
  // The hub answers the mesh itself, from the view the mesh published.
  rigs.hub.hub->publish_mesh(mesh);
  std::vector<orvel_api::command::Command> asked;
  auto r = rigs.answered("status", "{}",
                         {Answer(Answer::Directory{page}),
                          orvel_core::Err(orvel_api::fault::Fault(orvel_api::fault::Fault::Invalid{}))},
                         &asked);
  EXPECT_EQ(json::to_text(content(r)), canon(R"({"network":"online","accounts":[],"you":{"client":"claude-code","send":true,"manage":false},)"
            R"("macs":[{"name":"Desk","state":"here","this_mac":true}]})"));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<orvel_api::command::MorvaneStatus>(asked[1].v));

  auto wrong = rigs.answered("status", "{}", {Answer(Answer::Removed{})});
  EXPECT_EQ(refusal_text(wrong), "Tovra couldn't read the mailboxes.");
}

}  // namespace
}  // namespace orvel_server::agents::setup
