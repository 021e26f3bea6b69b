// Listing and installing the person's own themes in a themes folder.

#include "orvel_server/agents/theme_controls.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "orvel_core/json/json.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::agents::theme_controls {
namespace {

namespace json = orvel_core::json;
namespace fs = std::filesystem;

void spill(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const json::Value& content(const json::Value& result) { return *result.find("structuredContent"); }

std::string refusal(const json::Value& result) {
  if (!result.find("isError")->as_bool()) return "(not a refusal)";
  return std::string(result.find("content")->as_array().begin()->find("text")->as_string());
}

TEST(ThemeControls, ListsBuiltInsThenFilesAndExplainsTheRest) {
  orvel_testing::TempDir dir;
  const fs::path folder = dir.path() / "themes";
  fs::create_directories(folder / "folder.json");
  spill(folder / "zest.json", R"({"name":" Zest ","extends":"slate","accent":"Teal"})");
  spill(folder / "amber.json.json", "// mine\n{\"name\":\"Amber\"}");
  spill(folder / "Bad-Name.json", R"({"name":"x"})");
  spill(folder / "slate.json", R"({"name":"x"})");
  spill(folder / "broken.json", R"({"name":"x","colour":1})");
  spill(folder / "notes.txt", "not a theme");
  spill(folder / "huge.json", std::string(65537, ' '));
  fs::create_symlink(folder / "zest.json", folder / "link.json");
  auto listed = list(folder, json::Value("zest"));
  ASSERT_FALSE(listed.find("isError")->as_bool());
  const auto& c = content(listed);
  EXPECT_EQ(c.find("selected")->as_string(), "zest");
  EXPECT_EQ(c.find("folder")->as_string(), folder.native());
  std::vector<std::string> ids;
  for (const auto& t : c.find("themes")->as_array()) ids.emplace_back(t.find("id")->as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"morvane", "slate", "amber", "zest"}));
  const auto themes = c.find("themes")->as_array();
  EXPECT_EQ(json::to_text(themes[0]), R"({"accent":"blue","built_in":true,"id":"morvane","name":"Morvane"})");
  EXPECT_EQ(json::to_text(themes[3]),
            R"({"accent":"teal","built_in":false,"extends":"slate","file":"zest.json","id":"zest","name":"Zest"})");
  EXPECT_EQ(themes[2].find("extends")->as_string(), "morvane");
  EXPECT_EQ(themes[2].find("file")->as_string(), "amber.json.json");
  std::vector<std::string> problems;
  for (const auto& p : c.find("problems")->as_array())
    problems.push_back(std::string(p.find("file")->as_string()) + ": " + std::string(p.find("why")->as_string()));
  ASSERT_EQ(problems.size(), 4u);
  EXPECT_EQ(problems[0],
            "Bad-Name.json: its name must be lowercase letters, digits and dashes, and not slate or morvane");
  EXPECT_TRUE(problems[1].starts_with("broken.json: ")) << problems[1];
  EXPECT_EQ(problems[2], "huge.json: larger than 64 KB.");
  EXPECT_EQ(problems[3],
            "slate.json: its name must be lowercase letters, digits and dashes, and not slate or morvane");
  // A missing folder lists the built-ins alone.
  auto bare = list(dir.path() / "none", json::Value("morvane"));
  EXPECT_EQ(content(bare).find("themes")->as_array().size(), 2u);
  EXPECT_TRUE(content(bare).find("problems")->as_array().empty());
}

TEST(ThemeControls, BeyondSixtyFourFilesNothingIsRead) {
  orvel_testing::TempDir dir;
  for (int i = 0; i < 66; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "t%02d.json", i);
    spill(dir.path() / name, R"({"name":"T"})");
  }
  auto listed = list(dir.path(), json::Value());
  EXPECT_EQ(content(listed).find("themes")->as_array().size(), 2u + 64u);
  const auto problems = content(listed).find("problems")->as_array();
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].find("file")->as_string(), "t64.json");
  EXPECT_EQ(problems[0].find("why")->as_string(), "more than 64 theme files; this one wasn't read.");
  EXPECT_TRUE(content(listed).find("selected")->is_null());
}

TEST(ThemeControls, InstallWritesTheThemeAsGivenAndRefusesInOrder) {
  orvel_testing::TempDir dir;
  const fs::path folder = dir.path() / "themes";
  auto args = [](std::string_view text) { return *json::parse(text); };
  auto done = install(folder, args(R"({"id":"dusk","theme":{"name":" Dusk ","accent":"rose","light":{"page":"#ffffff"}}})"));
  ASSERT_FALSE(done.find("isError")->as_bool()) << refusal(done);
  EXPECT_EQ(json::to_text(content(done)), R"({"file":"dusk.json","id":"dusk","name":"Dusk"})");
  EXPECT_EQ(slurp(folder / "dusk.json"),
            "{\n  \"accent\": \"rose\",\n  \"light\": {\n    \"page\": \"#ffffff\"\n  },\n  \"name\": \" Dusk \"\n}\n");
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(load(folder, "dusk"));
  EXPECT_FALSE(fs::exists(folder / "dusk.json.tmp"));

  struct Case {
    const char* arguments;
    const char* refusal;
  };
  const Case cases[] = {
      {R"({"id":"slate","theme":{"name":"x"}})", "\"slate\" is a built-in theme's id; pick another. Nothing was written."},
      {R"({"id":"-x","theme":{"name":"x"}})",
       "A theme's id is lowercase letters, digits and dashes, at most 48. Nothing was written."},
      {R"({"theme":{"name":"x"}})",
       "A theme's id is lowercase letters, digits and dashes, at most 48. Nothing was written."},
      {R"({"id":"dusk","theme":{"name":"Dusk 2"}})",
       "A theme with that id is installed; set replace to true to replace it. Nothing was written."},
      {R"({"id":"dusk","theme":{"name":"Dusk 2"},"replace":"true"})",
       "A theme with that id is installed; set replace to true to replace it. Nothing was written."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(refusal(install(folder, args(c.arguments))), c.refusal);
  }
  auto invalid = refusal(install(folder, args(R"({"id":"new","theme":{"name":"x","accent":"plaid"}})")));
  EXPECT_TRUE(invalid.starts_with("The theme isn't valid: ")) << invalid;
  EXPECT_TRUE(invalid.ends_with(" Nothing was written.")) << invalid;
  EXPECT_FALSE(fs::exists(folder / "new.json"));
  auto big = refusal(install(folder, args(std::string(R"({"id":"big","theme":{"name":"x","$comment":")") +
                                          std::string(70000, 'x') + "\"}}")));
  EXPECT_TRUE(big == "The theme is larger than 64 KB. Nothing was written." || big.starts_with("The theme isn't valid"))
      << big;
  auto replaced = install(folder, args(R"({"id":"dusk","theme":{"name":"Dusk 2"},"replace":true})"));
  EXPECT_EQ(content(replaced).find("name")->as_string(), "Dusk 2");
}

TEST(ThemeControls, FullFolderRefusesNewThemesButNotReplacements) {
  orvel_testing::TempDir dir;
  for (int i = 0; i < 64; ++i) spill(dir.path() / ("t" + std::to_string(i) + ".json"), R"({"name":"T"})");
  EXPECT_EQ(refusal(install(dir.path(), *json::parse(R"({"id":"more","theme":{"name":"x"}})"))),
            "The themes folder already holds 64 themes; remove one first. Nothing was written.");
  auto again = install(dir.path(), *json::parse(R"({"id":"t3","theme":{"name":"Three"},"replace":true})"));
  EXPECT_FALSE(again.find("isError")->as_bool()) << refusal(again);
}

TEST(ThemeControls, LoadExplainsWhy) {
  orvel_testing::TempDir dir;
  EXPECT_EQ(load(dir.path(), "Nope").error(),
            "its name must be lowercase letters, digits and dashes, and not slate or morvane");
  EXPECT_EQ(load(dir.path(), "missing").error(), "Tovra couldn't read it.");
  spill(dir.path() / "latin.json", "{\"name\":\"\xff\"}");
  EXPECT_EQ(load(dir.path(), "latin").error(), "Tovra couldn't read it as UTF-8 text.");
}

}  // namespace
}  // namespace orvel_server::agents::theme_controls
