// The action list and the run of a pressed action, on requests made in
// memory, with the conversations read through a stand-in dispatcher.

#include "orvel_server/agents/actions/routes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/http/served_testing.hpp"

namespace orvel_server::agents::actions {
namespace {

namespace json = orvel_core::json;
using http::Answer;
using http::testing::ServedRig;

// What the stand-in dispatcher was asked, in order.
std::vector<std::string> asked;

boost::asio::awaitable<tools::CallResult> fake(std::shared_ptr<const http::Served>, std::shared_ptr<Agents>,
                                               tools::Caller caller, std::string name, json::Value arguments) {
  const std::string id(arguments.find("conversation")->as_string());
  asked.push_back(caller.id + "/" + caller.name + " " + name + " " + json::to_text(arguments));
  if (id == "missing")
    co_return tools::refusal("No conversation with that id. Use an id from list_conversations or search_mail.");
  if (id == "silent") co_return json::Value(json::Object{{"content", json::Value(json::Array{})}, {"isError", json::Value(true)}});
  if (id == "broken") co_return orvel_core::Err(tools::CallError{false, "no"});
  if (id == "bare") co_return json::Value(json::Object{{"isError", json::Value(false)}});
  co_return tools::ok(json::Value(json::Object{{"subject", json::Value("About " + id)}, {"id", json::Value(id)}}));
}

struct Rig {
  ServedRig served;
  std::shared_ptr<Agents> agents = Agents::make(served.dir.path());
  std::shared_ptr<const http::Served> shared = served.served;
  Rig() {
    agents->dispatch = &fake;
    asked.clear();
  }
  void actions(std::string_view list) { std::ofstream(served.dir.path() / "actions.json", std::ios::trunc) << list; }
  Answer list() const {
    auto request = served.local("GET", "/api/agents/actions");
    return http::testing::run(list_route(shared, agents, std::move(request)));
  }
  Answer press(std::string id, std::string body) const {
    auto request = served.local("POST", "/api/agents/actions/" + id + "/run", {}, std::move(body));
    return http::testing::run(run_route(shared, agents, std::move(request), std::move(id)));
  }
};

TEST(ActionRoutes, ListsTheBuiltInActionsThenThePersons) {
  Rig rig;
  rig.actions(R"({"actions":[{"id":"my.plain","name":"Plain","target":"entry","effect":"read",)"
              R"("run":{"url":"http://127.0.0.1:9/"}},)"
              R"({"id":"my.ask","name":"Ask","target":"selection","effect":"desired_set","show":["row"],)"
              R"("hover":true,"label":"Ask","run":{"morvane":{"session":"new"}}}]})");
  auto answer = rig.list();
  ASSERT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.headers.get("content-type").value_or(""), "application/json");
  auto value = json::parse(answer.body);
  ASSERT_TRUE(value);
  const auto rows = value->find("actions")->as_array();
  ASSERT_EQ(rows.size(), 4u);
  // No agent server is connected here: session rows are not available.
  EXPECT_EQ(json::to_text(rows[0]),
            json::to_text(*json::parse(
                R"({"available":false,"builtin":true,"effect":"read","hover":true,"id":"orvel.send-to-morvane",)"
                R"("kind":"morvane","label":"Morvane","name":"Send to Morvane","show":["menu","row","reader"],)"
                R"("target":"selection","version":1,"why":"Connect Morvane with \"orvelctl control connect_morvane\" first."})")));
  EXPECT_EQ(json::to_text(rows[1]),
            R"({"available":true,"builtin":true,"effect":"read","id":"orvel.copy-markdown","kind":"copy",)"
            R"("name":"Copy as Markdown","show":["menu","row","reader"],"target":"selection","version":1})");
  EXPECT_EQ(json::to_text(rows[2]),
            R"({"available":true,"effect":"read","id":"my.plain","kind":"url","name":"Plain",)"
            R"("show":["menu","row","reader"],"target":"entry","version":1})");
  EXPECT_EQ(rows[3].find("kind")->as_string(), "morvane");
  EXPECT_FALSE(rows[3].find("available")->as_bool());
  EXPECT_EQ(rows[3].find("label")->as_string(), "Ask");
  EXPECT_EQ(value->find("problem"), nullptr);
}

TEST(ActionRoutes, ABrokenFileLeavesTheBuiltInActions) {
  Rig rig;
  rig.actions("{not json");
  auto value = json::parse(rig.list().body);
  EXPECT_EQ(value->find("actions")->as_array().size(), 2u);
  EXPECT_TRUE(value->find("problem")->as_string().starts_with("actions.json isn't valid: "));
}

TEST(ActionRoutes, OnlyForTheLocalApplicationOnceStarted) {
  Rig rig;
  auto plain = rig.served.request("GET", "/api/agents/actions");
  EXPECT_NE(http::testing::run(list_route(rig.shared, rig.agents, std::move(plain))).status, 200u);
  auto stranger = rig.served.request("POST", "/api/agents/actions/orvel.copy-markdown/run", {},
                                     R"({"conversations":["a"]})");
  const std::string id = "orvel.copy-markdown";
  EXPECT_NE(http::testing::run(run_route(rig.shared, rig.agents, std::move(stranger), id)).status, 200u);
  EXPECT_TRUE(asked.empty());
  std::shared_ptr<Agents> none;
  auto early = rig.served.local("GET", "/api/agents/actions");
  EXPECT_EQ(http::testing::run(list_route(rig.shared, none, std::move(early))).status, 404u);
  auto early_run = rig.served.local("POST", "/x", {}, R"({"conversations":["a"]})");
  EXPECT_EQ(http::testing::run(run_route(rig.shared, none, std::move(early_run), id)).status, 404u);
}

TEST(ActionRoutes, RefusesBadPresses) {
  Rig rig;
  rig.actions(R"({"actions":[{"id":"my.one","name":"One","target":"entry","effect":"read",)"
              R"("run":{"url":"http://127.0.0.1:9/"}}]})");
  std::string fifty_one = R"({"conversations":[)";
  for (int i = 0; i < 51; ++i) fifty_one += (i ? ",\"c" : "\"c") + std::to_string(i) + "\"";
  fifty_one += "]}";
  const std::pair<std::string, std::string> bodies[] = {
      {R"({"conversations":[]})", R"({"error":"conversations"})"},
      {fifty_one, R"({"error":"conversations"})"},
      {R"({"conversations":"a"})", R"({"error":"conversations"})"},
      {R"({"conversations":["a"],"conversations":["b"]})", R"({"error":"conversations"})"},
      {R"({"conversations":["a"]} x)", R"({"error":"conversations"})"},
      {R"({})", R"({"error":"conversations"})"},
      {R"(not json)", R"({"error":"conversations"})"},
      {R"({"conversations":["a","b"]})", R"({"error":"one"})"},
  };
  for (const auto& [body, error] : bodies) {
    auto answer = rig.press("my.one", body);
    EXPECT_EQ(answer.status, 400u) << body;
    EXPECT_EQ(answer.body, error) << body;
  }
  EXPECT_EQ(rig.press("my.none", R"({"conversations":["a"]})").status, 404u);
  EXPECT_TRUE(asked.empty());
  // The body limit: 65,536 bytes are read, one more is refused.
  std::string padded = R"({"conversations":["missing"],"pad":")";
  padded += std::string(65'536 - padded.size() - 2, 'x') + "\"}";
  EXPECT_EQ(rig.press("my.one", padded).status, 200u);
  padded.insert(padded.size() - 2, "x");
  EXPECT_EQ(rig.press("my.one", padded).status, 413u);
}

TEST(ActionRoutes, ABrokenFileHasNoneOfThePersonsActions) {
  Rig rig;
  rig.actions("{");
  EXPECT_EQ(rig.press("my.one", R"({"conversations":["a"]})").status, 404u);
}

TEST(ActionRoutes, CopiesTheConversationsInThePressedOrder) {
  Rig rig;
  auto answer = rig.press("orvel.copy-markdown", R"({"conversations":["c3","c1","c2"],"other":1})");
  ASSERT_EQ(answer.status, 200u);
  auto value = json::parse(answer.body);
  EXPECT_TRUE(value->find("ok")->as_bool());
  EXPECT_EQ(value->find("result")->as_string(), "Copied as Markdown.");
  const std::string copy(value->find("copy")->as_string());
  EXPECT_LT(copy.find("# About c3"), copy.find("# About c1"));
  EXPECT_LT(copy.find("# About c1"), copy.find("# About c2"));
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], R"(orvel/Tovra read_conversation {"conversation":"c3","max_chars":20000})");
}

TEST(ActionRoutes, AConversationThatCantBeReadRunsNothing) {
  Rig rig;
  const std::pair<std::string, std::string> cases[] = {
      {"missing", "No conversation with that id. Use an id from list_conversations or search_mail."},
      {"silent", "Tovra couldn't read that conversation."},
      {"broken", "Tovra couldn't read that conversation."},
      {"bare", "Tovra couldn't read that conversation."},
  };
  for (const auto& [id, words] : cases) {
    auto answer = rig.press("orvel.copy-markdown", R"({"conversations":["a",")" + id + R"(","b"]})");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, json::to_text(json::Value(json::Object{{"ok", json::Value(false)},
                                                                     {"result", json::Value(words)}})))
        << id;
  }
  // Reading stops at the first that fails.
  EXPECT_EQ(asked.size(), 8u);
}

TEST(ActionRoutes, ASessionActionNeedsTheAgentServer) {
  Rig rig;
  auto answer = rig.press("orvel.send-to-morvane", R"({"conversations":["a"]})");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"ok":false,"result":"Connect Morvane with \"orvelctl control connect_morvane\" first."})");
  EXPECT_TRUE(asked.empty());
}

TEST(ActionRoutes, RunsACommandWithThePayload) {
  Rig rig;
  const auto dir = rig.served.dir.path();
  const auto script = dir / "took.sh";
  std::ofstream(script) << "#!/bin/sh\ncat > \"$0.in\"\necho \"$ORVEL_RUN_KEY\" > \"$0.key\"\necho Filed\n";
  ::chmod(script.c_str(), 0700);
  rig.actions(R"({"actions":[{"id":"my.file","name":"File","target":"selection","effect":"read",)"
              R"("run":{"command":[")" + script.string() + R"("]}}]})");
  auto answer = rig.press("my.file", R"({"conversations":["c1","c2"]})");
  ASSERT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"ok":true,"result":"Ran: Filed"})");
  std::ifstream in(dir / "took.sh.in");
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(),
            R"({"action":"my.file","conversations":[{"id":"c1","subject":"About c1"},{"id":"c2","subject":"About c2"}],"version":1})"
            "\n");
  std::ifstream key_in(dir / "took.sh.key");
  std::string key;
  std::getline(key_in, key);
  EXPECT_TRUE(key.starts_with("action|my.file|")) << key;
  EXPECT_EQ(key.size(), std::string("action|my.file|").size() + 16);
}

TEST(ActionRoutes, PressKeysAreFresh) {
  auto a = press_key("x.y"), b = press_key("x.y");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->substr(0, 8), "action|x");
  for (char c : a->substr(std::string("action|x.y|").size())) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

}  // namespace
}  // namespace orvel_server::agents::actions
