// The zone module: loaded whole from the folder it is pointed at; the zones a
// program asks for come from the module beside it.

#include "orvel_core/zone_module.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "orvel_core/time.hpp"
#include "orvel_testing/module_load.hpp"

namespace orvel_core::time {
namespace {

namespace fs = std::filesystem;

TEST(ZoneModuleLoad, OnlyAWholeModuleFromTheFolderGiven) {
  orvel_testing::expect_whole_module_only(
      zones::kModuleFile, [](const fs::path& folder) { return zones::load(folder); }, zones::operations());
}

TEST(ZoneModuleLoad, ZonesComeFromTheModule) {
  const zones::Operations* ops = zones::operations();
  ASSERT_NE(ops, nullptr);
  const auto london = PlatformZone::locate("Europe/London");
  ASSERT_TRUE(london);
  EXPECT_EQ(london->get(), ops->locate("Europe/London"));
  EXPECT_EQ(london->name(), "Europe/London");
  // 2024-07-01T00:00:00Z is summer time: one hour east; the wall time
  // 2024-03-31 01:30 was skipped.
  EXPECT_EQ(london->offset_at(1'719'792'000, 0), 3600);
  const auto gap = london->resolve(2024, 3, 31, 1, 30);
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->kind, Resolution::Kind::Gap);
  EXPECT_EQ(gap->before, 0);
  EXPECT_EQ(gap->after, 3600);
  EXPECT_FALSE(PlatformZone::locate("Nowhere/Atlantis"));
  EXPECT_EQ(ops->locate("Nowhere/Atlantis"), nullptr);
}

}  // namespace
}  // namespace orvel_core::time
