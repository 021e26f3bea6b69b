// The person's actions: reading and checking them, the built-in ones, and
// actions.json as the program reads and writes it.

#include "orvel_server/agents/actions/actions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "orvel_core/json/json.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::agents::actions {
namespace {

namespace json = orvel_core::json;

constexpr std::string_view kIdMessage =
    ": An action's id is 3 to 64 characters of a\u2013z, 0\u20139, \".\" and \"-\", with a \".\" in it; ids "
    "starting with \"orvel.\" are Tovra's own.";

// One action's members, around a URL target that passes its checks.
std::string one(std::string_view members) {
  return std::string(R"({"actions":[{"id":"my.action","name":"Triage","target":"entry","effect":"read",)"
                     R"("run":{"url":"http://127.0.0.1:8080/x"})") +
         (members.empty() ? "" : ",") + std::string(members) + "}]}";
}

std::string message_of(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return "syntax: " + value.error().text();
  auto parsed = parse(*value);
  return parsed ? std::string("ok") : parsed.error();
}

TEST(Actions, ChecksEachActionInTurn) {
  struct Case {
    std::string text;
    std::string message;  // "ok" when it passes; otherwise the start of the message
  };
  const std::string sixty(60, 'n');
  const Case cases[] = {
      {R"({"actions":[]})", "ok"},
      {"[]", "actions.json is a list of actions: {\"actions\":[\u2026]}."},
      {R"({"actions":{}})", "actions.json is a list of actions: {\"actions\":[\u2026]}."},
      {R"({})", "actions.json is a list of actions: {\"actions\":[\u2026]}."},
      {R"({"zeta":1,"actions":[],"beta":2})", "actions.json has no \"beta\"; it takes \"actions\"."},
      {one(""), "ok"},
      {R"({"actions":[5]})", "Action 1: "},
      {R"({"actions":[{"name":"  "}]})", "Action 1: "},
      {R"({"actions":[{"id":"a.b","name":"X","target":"entry","effect":"read"}]})", "Action 1 (\"X\"): "},
      {R"({"actions":[{"id":"a.b","name":"X","target":"entry","effect":"read","run":{"url":"http://127.0.0.1/"},"other":1}]})",
       "Action 1 (\"X\"): "},
      {R"({"actions":[{"id":"ab","name":"X","target":"entry","effect":"read","run":{"url":"http://127.0.0.1/"}}]})",
       "Action 1 (\"X\")" + std::string(kIdMessage)},
      {R"({"actions":[{"id":"orvel.mine","name":"X","target":"entry","effect":"read","run":{"url":"http://127.0.0.1/"}}]})",
       "Action 1 (\"X\")" + std::string(kIdMessage)},
      {R"({"actions":[{"id":"nodot","name":"X","target":"entry","effect":"read","run":{"url":"http://127.0.0.1/"}}]})",
       "Action 1 (\"X\")" + std::string(kIdMessage)},
      {R"({"actions":[{"id":"My.id","name":"X","target":"entry","effect":"read","run":{"url":"http://127.0.0.1/"}}]})",
       "Action 1 (\"X\")" + std::string(kIdMessage)},
      {R"({"actions":[{"id":"my_id.x","name":"X","target":"entry","effect":"read","run":{"url":"http://127.0.0.1/"}}]})",
       "Action 1 (\"X\")" + std::string(kIdMessage)},
      {R"({"actions":[{"id":")" + std::string(65, 'a').replace(3, 1, ".") +
           R"(","name":"X","target":"entry","effect":"read","run":{"url":"http://127.0.0.1/"}}]})",
       "Action 1 (\"X\")" + std::string(kIdMessage)},
      {R"({"actions":[{"id":"ab.c-d","name":"X","target":"entry","effect":"read","run":{"url":"http://127.0.0.1/"}}]})",
       "ok"},
      {R"({"actions":[{"id":"a.b","name":"X","target":"entry","effect":"read","run":{"url":"http://127.0.0.1/"}},)"
       R"({"id":"a.b","name":"Y","target":"entry","effect":"read","run":{"url":"http://127.0.0.1/"}}]})",
       "Action 2 (\"Y\"): An action's id must be different from every other action's."},
      {R"({"actions":[{"id":"a.b","name":")" + sixty +
           R"(","target":"entry","effect":"read","run":{"url":"http://127.0.0.1/"}}]})",
       "ok"},
      {R"({"actions":[{"id":"a.b","name":")" + sixty +
           R"(n","target":"entry","effect":"read","run":{"url":"http://127.0.0.1/"}}]})",
       "Action 1 (\"" + sixty + "n\"): An action's name must be 1 to 60 characters."},
      {R"({"actions":[{"id":"a.b","name":"Tab\t","target":"entry","effect":"read","run":{"url":"http://127.0.0.1/"}}]})",
       "Action 1 (\"Tab\"): An action's name can't have control characters."},
      {R"({"actions":[{"id":"a.b","name":"Line\nbreak","target":"entry","effect":"read","run":{"url":"http://127.0.0.1/"}}]})",
       "Action 1 (\"Line\\nbreak\"): An action's name can't have control characters."},
      {one(R"("version":0)"), "Action 1 (\"Triage\"): An action's version is 1 to 65535."},
      {one(R"("version":70000)"), "Action 1 (\"Triage\"): "},
      {one(R"("version":-1)"), "Action 1 (\"Triage\"): "},
      {one(R"("show":[])"),
       "Action 1 (\"Triage\"): An action shows in at least one of \"menu\", \"row\" or \"reader\"."},
      {one(R"("show":["row","row"])"), "ok"},
      {R"({"actions":[{"id":"a.b","name":"X","target":"entry","effect":"submit","run":{"url":"http://127.0.0.1/"}}]})",
       "Action 1 (\"X\"): Tovra runs actions that read or change what can be put back; this one is submit."},
      {R"({"actions":[{"id":"a.b","name":"X","target":"entry","effect":"irreversible","run":{"url":"http://127.0.0.1/"}}]})",
       "Action 1 (\"X\"): Tovra runs actions that read or change what can be put back; this one is irreversible."},
      {R"({"actions":[{"id":"a.b","name":"X","target":"entry","effect":"delete","run":{"url":"http://127.0.0.1/"}}]})",
       "Action 1 (\"X\"): "},
      {R"({"actions":[{"id":"a.b","name":"X","target":"entry","effect":"desired_set","run":{"url":"https://example.com/"}}]})",
       "Action 1 (\"X\"): "},
      {R"({"actions":[{"id":"a.b","name":"X","target":"entry","effect":"read","run":{"ftp":"x"}}]})",
       "Action 1 (\"X\"): "},
      {R"({"actions":[{"id":"a.b","name":"Fifteen chars!!","target":"entry","effect":"read","hover":true,"run":{"url":"http://127.0.0.1/"}}]})",
       "Action 1 (\"Fifteen chars!!\"): A button under the pointer needs a label of 14 characters at most; its name is "
       "longer."},
      {R"({"actions":[{"id":"a.b","name":"Fifteen chars!!","target":"entry","effect":"read","hover":true,"label":"Short","run":{"url":"http://127.0.0.1/"}}]})",
       "ok"},
      {one(R"("label":"fifteen chars!!")"), "Action 1 (\"Triage\"): An action's label is 1 to 14 characters."},
      {one(R"("label":"   ")"), "Action 1 (\"Triage\"): An action's label is 1 to 14 characters."},
      {one(R"("key":null,"label":null)"), "ok"},
  };
  for (const auto& c : cases) {
    const std::string got = message_of(c.text);
    if (c.message == "ok")
      EXPECT_EQ(got, "ok") << c.text;
    else
      EXPECT_TRUE(got.starts_with(c.message) && got != "ok") << c.text << "\n gave: " << got;
  }
}

TEST(Actions, ReadsDefaultsAndKeepsTheTextAsGiven) {
  auto parsed = parse(*json::parse(
      R"({"actions":[{"id":"my.action","name":"  Spaced  ","target":"entry","effect":"read",)"
      R"("run":{"url":"http://127.0.0.1:8080/x"}}]})"));
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 1u);
  const Action& a = parsed->front();
  EXPECT_EQ(a.name, "  Spaced  ");
  EXPECT_EQ(a.version, 1u);
  EXPECT_EQ(a.show, everywhere());
  EXPECT_FALSE(a.hover);
  EXPECT_FALSE(a.key);
  EXPECT_EQ(a.target, Scope::Entry);
}

TEST(Actions, KeysAreStoredInTheirNormalForm) {
  auto action = [](std::string_view id, std::string_view name, std::string_view key) {
    return R"({"id":")" + std::string(id) + R"(","name":")" + std::string(name) +
           R"(","target":"entry","effect":"read","run":{"url":"http://127.0.0.1/"},"key":")" + std::string(key) +
           "\"}";
  };
  auto parsed = parse(*json::parse(R"({"actions":[)" + action("a.one", "One", "⇧T") + "," +
                                   action("a.two", "Two", "cmd + shift + u") + "]}"));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ((*parsed)[0].key, "shift+t");
  EXPECT_EQ((*parsed)[1].key, "cmd+shift+u");
  // A key already taken by an action before it, and an empty key, are refused.
  const std::string taken = message_of(R"({"actions":[)" + action("a.one", "One", "shift+t") + "," +
                                       action("a.two", "Two", "⇧t") + "]}");
  EXPECT_TRUE(taken.starts_with("Action 2 (\"Two\"): ")) << taken;
  EXPECT_NE(taken.find("One"), std::string::npos) << taken;
  const std::string empty = message_of(R"({"actions":[)" + action("a.one", "One", "") + "]}");
  EXPECT_TRUE(empty.starts_with("Action 1 (\"One\"): ")) << empty;
}

TEST(Actions, ThirtyActionsAtMost) {
  std::string text = R"({"actions":[)";
  for (int i = 1; i <= 31; ++i) {
    if (i > 1) text += ",";
    text += R"({"id":"a.)" + std::to_string(i) + R"(","name":"N)" + std::to_string(i) +
            R"(","target":"selection","effect":"read","run":{"url":"http://127.0.0.1/"}})";
  }
  text += "]}";
  EXPECT_EQ(message_of(text), "Action 31 (\"N31\"): Only 30 actions can be added.");
}

TEST(Actions, TheBuiltInActions) {
  const auto both = builtin();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].id, "orvel.send-to-morvane");
  EXPECT_EQ(both[0].name, "Send to Morvane");
  EXPECT_TRUE(both[0].hover);
  EXPECT_EQ(both[0].label, "Morvane");
  const auto& session = std::get<run::MorvaneTarget>(std::get<run::Target>(both[0].run).v);
  EXPECT_EQ(session.session, "new");
  EXPECT_EQ(session.prompt, "The person sent you this from Tovra.");
  EXPECT_EQ(both[1].id, "orvel.copy-markdown");
  EXPECT_EQ(both[1].name, "Copy as Markdown");
  EXPECT_TRUE(std::holds_alternative<Clipboard>(both[1].run));
  EXPECT_FALSE(both[1].label);
  for (const auto& a : both) {
    EXPECT_EQ(a.target, Scope::Selection);
    EXPECT_EQ(a.effect, Effect::Read);
    EXPECT_EQ(a.show, everywhere());
  }
  auto copy = to_value(both[1]);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error(), "the clipboard is built in");
}

TEST(Actions, WritesSortedMembersAndOnlyWhatIsSet) {
  auto parsed = parse(*json::parse(one("")));
  ASSERT_TRUE(parsed);
  auto value = to_value(parsed->front());
  ASSERT_TRUE(value);
  EXPECT_EQ(json::to_text(*value),
            R"({"effect":"read","id":"my.action","name":"Triage","run":{"url":"http://127.0.0.1:8080/x"},)"
            R"("show":["menu","row","reader"],"target":"entry","version":1})");
  auto text = file_text(*parsed);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"actions\": [\n    {\n      \"effect\": \"read\",")) << *text;
  EXPECT_FALSE(text->ends_with("\n"));
  // What is written reads back the same.
  auto again = parse(*json::parse(*text));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *parsed);
  EXPECT_EQ(*file_text({}), "{\n  \"actions\": []\n}");
}

TEST(Actions, LoadsTheProfilesFile) {
  orvel_testing::TempDir dir{"actions-file"};
  Loaded none = load(dir.path());
  EXPECT_TRUE(none.actions.empty());
  EXPECT_FALSE(none.problem);

  std::ofstream(dir.path() / "actions.json") << "{\"actions\": [";
  Loaded broken = load(dir.path());
  EXPECT_TRUE(broken.actions.empty());
  ASSERT_TRUE(broken.problem);
  EXPECT_TRUE(broken.problem->starts_with("actions.json isn't valid: ")) << *broken.problem;

  std::ofstream(dir.path() / "actions.json", std::ios::trunc) << R"({"actions":[{"id":"x"}]})";
  Loaded refused = load(dir.path());
  EXPECT_TRUE(refused.actions.empty());
  ASSERT_TRUE(refused.problem);
  EXPECT_TRUE(refused.problem->starts_with("Action 1: "));

  std::ofstream(dir.path() / "actions.json", std::ios::trunc) << one("");
  Loaded good = load(dir.path());
  ASSERT_EQ(good.actions.size(), 1u);
  EXPECT_FALSE(good.problem);
}

TEST(Actions, WritesTheFileWholeAndOwnerOnly) {
  orvel_testing::TempDir dir{"actions-write"};
  const auto path = dir.path() / "actions.json";
  // A temporary file left behind, readable by others, is reused privately.
  std::ofstream(dir.path() / "actions.tmp") << "left over, longer than what comes";
  ::chmod((dir.path() / "actions.tmp").c_str(), 0644);
  ASSERT_TRUE(write(path, "{\"actions\":[]}"));
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "{\"actions\":[]}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "actions.tmp"));
  // A folder in the way fails without touching the file.
  std::filesystem::create_directory(dir.path() / "sub");
  EXPECT_FALSE(write(dir.path() / "sub", "x"));
}

TEST(Actions, WordsOfAToolAnswer) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {R"({"content":[{"type":"text","text":"x"}],"isError":true})", "x"},
      {R"({"content":[],"isError":true})", std::nullopt},
      {R"({"content":{"text":"x"}})", std::nullopt},
      {R"({"content":[{"text":5}]})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(words(*json::parse(text)), want) << text;
}

}  // namespace
}  // namespace orvel_server::agents::actions
