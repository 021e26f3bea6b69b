// The hooks file: reading and checking it, writing it back, and the sender
// condition and session text of a hook.

#include "orvel_server/agents/hooks/hooks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "orvel_core/json/json.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::agents::hooks {
namespace {

namespace json = orvel_core::json;
namespace fs = std::filesystem;

void put_file(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

std::string file_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string hook_text(const std::string& name, const std::string& rest = R"("run":{"command":["/bin/true"]})") {
  return R"({"name":)" + json::to_text(json::Value(name)) + "," + rest + "}";
}

std::string list_of(const std::vector<std::string>& hooks) {
  std::string out = R"({"hooks":[)";
  for (std::size_t i = 0; i < hooks.size(); ++i) out += (i ? "," : "") + hooks[i];
  return out + "]}";
}

std::string problem_of(const std::string& text) {
  auto parsed = parse(*json::parse(text));
  return parsed ? "ok" : parsed.error();
}

TEST(HooksFile, ParseProblemsInOrder) {
  const std::string form = "hooks.json is a list of hooks: {\"hooks\":[\u2026]}.";
  const std::pair<std::string, std::string> cases[] = {
      {"[]", form},
      {"{}", form},
      {R"({"hooks":null})", form},
      {R"({"hooks":[],"zeta":1,"alpha":2})", "hooks.json has no \"alpha\"; it takes \"hooks\"."},
      {R"({"hooks":[1],"x":2})", "hooks.json has no \"x\"; it takes \"hooks\"."},
      {R"({"hooks":[]})", "ok"},
      {list_of({hook_text("A"), hook_text("a")}), "ok"},
      {list_of({hook_text("A"), hook_text("A")}),
       "Hook 2 (\"A\"): A hook's name must be different from every other hook's."},
      {list_of({hook_text("   ")}), "Hook 1: A hook's name must be 1 to 80 characters."},
      {list_of({hook_text(std::string(81, 'n'))}),
       "Hook 1 (\"" + std::string(81, 'n') + "\"): A hook's name must be 1 to 80 characters."},
      {list_of({R"({"run":{"command":["/bin/true"]}})"}), "Hook 1: a hook needs \"name\"."},
      {list_of({hook_text("N", R"("run":{"command":["/bin/true"]},"extra":1)")}),
       "Hook 1 (\"N\"): a hook has no \"extra\"; it takes \"name\", \"when\", \"run\" and \"off\"."},
      {list_of({hook_text("N", R"("run":{"command":["/bin/true"]},"off":null)")}),
       "Hook 1 (\"N\"): \"off\" must be a boolean, not null."},
      {list_of({hook_text("N", R"("run":{"command":["/bin/true"]},"when":null)")}),
       "Hook 1 (\"N\"): \"when\" must be an object, not null."},
      {list_of({hook_text("N", R"("run":{"command":["/bin/true"]},"when":{"from":""})")}),
       "Hook 1 (\"N\"): \"from\" can't be empty."},
      {list_of({hook_text("N", R"("run":{"command":["/bin/true"]},"when":{"label":"x","search":" "})")}),
       "Hook 1 (\"N\"): \"search\" can't be empty."},
      {list_of({hook_text("N", R"("run":{"command":["/bin/true"]},"when":{"from":null,"important":null})")}), "ok"},
      {list_of({hook_text("N", R"("run":{"url":"http://localhost/"})")}),
       "Hook 1 (\"N\"): A URL must be http on this computer (127.0.0.1)."},
      {list_of({hook_text("N", R"("run":{"shell":"x"})")}),
       "Hook 1 (\"N\"): \"run\": a target has no \"shell\"; it takes \"command\", \"url\" or \"morvane\"."},
      {list_of({hook_text(" Say \"hi\"\t\\ ")}), "ok"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(problem_of(text), want) << text;
}

TEST(HooksFile, LabelsQuoteTheTrimmedName) {
  EXPECT_EQ(label_of(3, *json::parse(R"({"name":"Newsletters"})")), "Hook 3 (\"Newsletters\")");
  EXPECT_EQ(label_of(1, *json::parse(R"({"run":1})")), "Hook 1");
  EXPECT_EQ(label_of(2, *json::parse(R"({"name":"  a\"b\\c\td\u0001 "})")), "Hook 2 (\"a\\\"b\\\\c\\td\\u{1}\")");
  EXPECT_EQ(label_of(4, *json::parse("7")), "Hook 4");
}

TEST(HooksFile, FiftyHooksAtMost) {
  std::vector<std::string> hooks;
  for (int i = 1; i <= 51; ++i) hooks.push_back(hook_text("h" + std::to_string(i)));
  EXPECT_EQ(problem_of(list_of(hooks)), "Hook 51 (\"h51\"): Only 50 hooks can run.");
  hooks.pop_back();
  EXPECT_EQ(problem_of(list_of(hooks)), "ok");
  for (int i = 51; i <= 60; ++i) hooks.push_back(hook_text("h" + std::to_string(i)));
  hooks[2] = hook_text("bad", R"("run":{"command":[]})");
  EXPECT_EQ(problem_of(list_of(hooks)), "Hook 3 (\"bad\"): A command needs its program's full path first.");
}

TEST(HooksFile, NamesCountCharacters) {
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "\xE6\x97\xA5";
  EXPECT_EQ(problem_of(list_of({hook_text(eighty)})), "ok");
  EXPECT_NE(problem_of(list_of({hook_text(eighty + "x")})), "ok");
}

TEST(HooksFile, LoadReportsWhyTheFileIsNotUsed) {
  orvel_testing::TempDir dir{"hooks-load"};
  auto loaded = load(dir.path());
  EXPECT_TRUE(loaded.hooks.empty());
  EXPECT_EQ(loaded.problem, std::nullopt);
  put_file(dir.path() / "hooks.json", "");
  loaded = load(dir.path());
  ASSERT_TRUE(loaded.problem);
  EXPECT_TRUE(loaded.problem->starts_with("hooks.json isn't valid: ")) << *loaded.problem;
  put_file(dir.path() / "hooks.json", list_of({hook_text("A"), hook_text("A")}));
  loaded = load(dir.path());
  EXPECT_TRUE(loaded.hooks.empty());
  EXPECT_EQ(loaded.problem, "Hook 2 (\"A\"): A hook's name must be different from every other hook's.");
  put_file(dir.path() / "hooks.json",
           list_of({hook_text("A", R"("when":{"from":"@example.com","important":true},"run":{"url":"http://127.0.0.1:9/"})"),
                    hook_text("B", R"("run":{"morvane":{"session":"new","prompt":"Sort it"}},"off":true)")}));
  loaded = load(dir.path());
  EXPECT_EQ(loaded.problem, std::nullopt);
  ASSERT_EQ(loaded.hooks.size(), 2u);
  EXPECT_EQ(loaded.hooks[0].when.from, "@example.com");
  EXPECT_EQ(loaded.hooks[0].when.important, true);
  EXPECT_FALSE(loaded.hooks[0].off);
  EXPECT_TRUE(loaded.hooks[1].off);
  fs::create_directory(dir.path() / "folder");
  fs::create_directory(dir.path() / "folder" / "hooks.json");
  EXPECT_EQ(load(dir.path() / "folder").problem, "hooks.json couldn't be read.");
}

TEST(HooksFile, WrittenWholeOwnerOnlyAndReadBack) {
  orvel_testing::TempDir dir{"hooks-write"};
  Hook hook{"N", When{"a@b.c", std::nullopt, std::nullopt, false}, run::Target{run::Target::Command{{"/bin/x"}}}, false};
  const std::string text = file_text({hook});
  EXPECT_EQ(text,
            "{\n  \"hooks\": [\n    {\n      \"name\": \"N\",\n      \"off\": false,\n      \"run\": {\n        "
            "\"command\": [\n          \"/bin/x\"\n        ]\n      },\n      \"when\": {\n        \"from\": "
            "\"a@b.c\",\n        \"important\": false\n      }\n    }\n  ]\n}");
  EXPECT_EQ(file_text({}), "{\n  \"hooks\": []\n}");
  const fs::path path = dir.path() / "hooks.json";
  put_file(dir.path() / "hooks.tmp", "left over");
  ::chmod((dir.path() / "hooks.tmp").c_str(), 0644);
  ASSERT_TRUE(write(path, text));
  EXPECT_EQ(file_of(path), text);
  EXPECT_FALSE(fs::exists(dir.path() / "hooks.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = load(dir.path());
  ASSERT_EQ(loaded.hooks.size(), 1u);
  EXPECT_EQ(loaded.hooks[0], hook);
  // A failed write leaves the old file.
  EXPECT_FALSE(write(dir.path() / "missing" / "hooks.json", "x"));
  EXPECT_EQ(file_of(path), text);
}

TEST(HooksFile, SenderCondition) {
  const std::tuple<std::string, std::optional<std::string>, bool> cases[] = {
      {"@Example.COM", "ann@example.com", true},
      {"  @example.com ", " Ann@EXAMPLE.com ", true},
      {"@example.com", "ann@mail.example.com", false},
      {"@example.com", "a@b@example.com", true},
      {"@example.com", "example.com", false},
      {"ann@example.com", "ANN@example.com", true},
      {"ann@example.com", "bob@example.com", false},
      {"example.com", "ann@example.com", false},
      {"@example.com", std::nullopt, false},
  };
  for (const auto& [from, address, want] : cases) EXPECT_EQ(from_matches(from, address), want) << from;
}

TEST(HooksFile, SessionText) {
  Firing f;
  f.from = "Ann";
  f.address = "ann@example.com";
  f.subject = "Lunch";
  f.preview = "Shall we?";
  f.conversation = "c1";
  Hook command{"A", {}, run::Target{run::Target::Command{{"/bin/x"}}}, false};
  const std::string message =
      "New mail in Tovra from Ann <ann@example.com>: \"Lunch\"\nShall we?\n\nConversation c1. Read it with Tovra's "
      "read_conversation tool.";
  EXPECT_EQ(told(command, f), message);
  Hook prompted{"B", {}, run::Target{run::MorvaneTarget{"new", " Sort it "}}, false};
  EXPECT_EQ(told(prompted, f), " Sort it \n\n" + message);
  Hook blank{"C", {}, run::Target{run::MorvaneTarget{"new", "  "}}, false};
  EXPECT_EQ(told(blank, f), message);
  f.address.reset();
  EXPECT_TRUE(told(command, f).starts_with("New mail in Tovra from Ann: \"Lunch\""));
}

}  // namespace
}  // namespace orvel_server::agents::hooks
