#include "orvel_testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace orvel_testing {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, FreshFolderRemovedWithItsContents) {
  fs::path kept_path;
  fs::path path;
  {
    TempDir a("orvel-temp-dir-test");
    TempDir b("orvel-temp-dir-test");
    path = a.path();
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_TRUE(fs::is_empty(a.path()));
    EXPECT_EQ(a.path().parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(a.path().filename().string().starts_with("orvel-temp-dir-test-"));
    EXPECT_EQ(a / "x", a.path() / "x");
    fs::create_directories(a / "sub" / "deeper");
    std::ofstream(a / "sub" / "deeper" / "file") << "text";
    b.keep();
    kept_path = b.path();
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_directory(kept_path));
  fs::remove_all(kept_path);
}

}  // namespace
}  // namespace orvel_testing
