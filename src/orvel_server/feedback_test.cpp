#include "orvel_server/feedback.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "orvel_engine/log.hpp"
#include "orvel_testing/env_var.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::feedback {
namespace {

void write(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

std::vector<std::string> service_lines(const std::filesystem::path& profile) {
  auto all = log_lines(profile);
  std::erase_if(all, [](const std::string& l) { return l.starts_with("orvel-engine: "); });
  return all;
}

TEST(FeedbackChip, TakesTheFirstModelNameLine) {
  struct Case {
    const char* name;
    std::optional<std::string_view> cpuinfo;
    std::string want;
  };
  const Case cases[] = {
      {"unreadable", std::nullopt, "x86_64"},
      {"no model line", "processor\t: 0\nvendor_id\t: GenuineIntel\n", "x86_64"},
      {"value", "processor\t: 0\r\nmodel name\t: AMD EPYC 7763  \r\nmodel name\t: other\n",
       "AMD EPYC 7763 (x86_64)"},
      {"first value empty", "model name\t:   \nmodel name\t: Later CPU\n", "x86_64"},
      {"no colon", "model name without colon\nmodel name : x\n", "x86_64"},
      {"a bare model name line counts", "model name\nmodel name: Real\n", "x86_64"},
      {"model name in another line", "cpu model name: x\nmodel name: Real\n", "Real (x86_64)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chip_from(c.cpuinfo), c.want);
  }
}

TEST(FeedbackLog, ReadsTheTailAndDropsTheCutFirstLine) {
  orvel_testing::TempDir dir;
  // Exactly the tail's size: read whole, first line kept.
  std::string whole = "first\r\n" + std::string(kLogTail - 7 - 5, 'x') + "\nend\n";
  ASSERT_EQ(whole.size(), kLogTail);
  write(dir / "service.log", whole);
  auto lines = service_lines(dir.path());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "first");
  EXPECT_EQ(lines.back(), "end");

  // One byte more: reading starts at the second byte, the cut line goes.
  write(dir / "service.log", "!" + whole);
  lines = service_lines(dir.path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "end");
  EXPECT_EQ(lines.front().size(), kLogTail - 7 - 5);
}

TEST(FeedbackLog, InvalidBytesBecomeReplacementCharacters) {
  orvel_testing::TempDir dir;
  write(dir / "service.log", "ok\nbad \xff\xfe end\n");
  auto lines = service_lines(dir.path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_TRUE(lines[1].ends_with(" end"));
}

TEST(FeedbackLog, AMissingLogStillCarriesTheEngineEntries) {
  orvel_testing::EnvVar off("ORVEL_LOG", std::nullopt);
  orvel_testing::TempDir dir;
  orvel_engine::log::note_text("feedback-test", "a detail");
  auto lines = log_lines(dir.path());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "orvel-engine: feedback-test: a detail");
  EXPECT_TRUE(service_lines(dir.path()).empty());
}

TEST(FeedbackLog, MirroredEntriesAreOnlyThoseOfTheServiceLog) {
  // With ORVEL_LOG at 1 the engine's entries go to standard error, which the
  // service log holds: the report carries each of them once, as logged.
  orvel_testing::EnvVar on("ORVEL_LOG", "1");
  orvel_testing::TempDir dir;
  orvel_engine::log::note_text("feedback-test", "mirrored detail");
  write(dir / "service.log", "orvel: serving\norvel-engine: feedback-test: mirrored detail\n");
  EXPECT_EQ(log_lines(dir.path()),
            (std::vector<std::string>{"orvel: serving", "orvel-engine: feedback-test: mirrored detail"}));
  EXPECT_TRUE(log_lines(dir.path() / "missing").empty());
  // Any other value copies nothing to standard error: the ring's entries are
  // added again.
  for (const char* value : {"0", "true", "11", ""}) {
    orvel_testing::EnvVar other("ORVEL_LOG", value);
    auto lines = log_lines(dir.path() / "missing");
    ASSERT_FALSE(lines.empty()) << value;
    EXPECT_EQ(lines.back(), "orvel-engine: feedback-test: mirrored detail") << value;
  }
}

TEST(FeedbackFacts, FillsEveryPartInOrder) {
  orvel_testing::TempDir dir;
  write(dir / "service.log", "orvel: serving on 127.0.0.1:49731, version 1.0\n");
  auto f = facts(dir.path(), "1.0", "dark", std::vector<orvel_api::feedback::AccountPair>{{"imap", "ok"}});
  EXPECT_EQ(f.version, "1.0");
  EXPECT_FALSE(f.system.empty());
  EXPECT_TRUE(f.chip.ends_with("x86_64") || f.chip.ends_with("(x86_64)"));
  EXPECT_EQ(f.theme, "dark");
  ASSERT_FALSE(f.log.empty());
  EXPECT_EQ(f.log.front(), "orvel: serving on 127.0.0.1:49731, version 1.0");
  ASSERT_TRUE(f.accounts);
  EXPECT_EQ(f.accounts->size(), 1u);
  EXPECT_EQ(&system(), &system());  // worked out once
}

}  // namespace
}  // namespace orvel_server::feedback
