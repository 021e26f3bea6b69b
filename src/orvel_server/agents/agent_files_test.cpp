// The agents' files folder: which relative paths an agent may name, and that
// links cannot lead a read or a save outside the folder.

#include "orvel_server/agents/agent_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::agents::agent_files {
namespace {

namespace fs = std::filesystem;

TEST(AgentFiles, BesideTheProfileAsTheThemesFolderIs) {
  EXPECT_EQ(folder("/home/ann/.local/share/orvel/profile"), fs::path("/home/ann/.local/share/orvel/agent-files"));
}

TEST(AgentFiles, RelativePathsOnly) {
  struct Case {
    std::string_view relative;
    bool ok;
  };
  const std::string long_name(1025, 'a');
  const Case cases[] = {
      {"", true},
      {"report.pdf", true},
      {"in/2026/report.pdf", true},
      {"..report", true},
      {"a..b/c", true},
      {"/etc/passwd", false},
      {"../secrets", false},
      {"in/../../secrets", false},
      {"in/..", false},
      {"./report.pdf", false},
      {"in//report.pdf", false},
      {"in/", false},
      {std::string_view("a\0b", 3), false},
      {long_name, false},
  };
  const fs::path base = "/x/agent-files";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.relative));
    auto got = inside(base, c.relative);
    EXPECT_EQ(got.has_value(), c.ok);
    if (got) EXPECT_EQ(*got, c.relative.empty() ? base : base / std::string(c.relative));
    else EXPECT_NE(got.error().find("/x/agent-files"), std::string::npos) << got.error();
  }
}

TEST(AgentFiles, AFileToAttachMustLieInside) {
  orvel_testing::TempDir dir;
  const fs::path base = dir.path() / "agent-files";
  fs::create_directories(base / "in");
  std::ofstream(base / "in" / "note.txt") << "hello";
  std::ofstream(dir.path() / "secret.txt") << "no";
  fs::create_symlink(dir.path() / "secret.txt", base / "leak.txt");
  fs::create_symlink(dir.path(), base / "up");
  fs::create_symlink(base / "in" / "note.txt", base / "alias.txt");

  auto found = existing_file(base, "in/note.txt");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, fs::canonical(base / "in" / "note.txt"));
  EXPECT_TRUE(existing_file(base, "alias.txt"));  // a link that stays inside is followed
  EXPECT_FALSE(existing_file(base, "leak.txt"));
  EXPECT_FALSE(existing_file(base, "up/secret.txt"));
  EXPECT_FALSE(existing_file(base, "in"));  // a folder is no file
  auto missing = existing_file(base, "nothing.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("There is no file at nothing.txt", 0), 0u) << missing.error();
  EXPECT_FALSE(existing_file(base, ""));
}

TEST(AgentFiles, AFolderToSaveInIsMadeInsideOnly) {
  orvel_testing::TempDir dir;
  const fs::path base = dir.path() / "agent-files";
  auto made = made_folder(base, "");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, fs::canonical(base));
  struct stat st{};
  ASSERT_EQ(::stat(base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto nested = made_folder(base, "mail/2026");
  ASSERT_TRUE(nested) << nested.error();
  EXPECT_TRUE(fs::is_directory(base / "mail" / "2026"));
  fs::create_directories(dir.path() / "outside");
  fs::create_symlink(dir.path() / "outside", base / "out");
  EXPECT_FALSE(made_folder(base, "out"));
  EXPECT_FALSE(made_folder(base, "out/deeper"));
  EXPECT_FALSE(fs::exists(dir.path() / "outside" / "deeper"));
  EXPECT_FALSE(made_folder(base, "../outside"));
}

}  // namespace
}  // namespace orvel_server::agents::agent_files
