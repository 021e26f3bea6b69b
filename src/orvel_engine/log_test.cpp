#include "orvel_engine/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "orvel_api/fault.hpp"
#include "orvel_store/error.hpp"

namespace orvel_engine::log {
namespace log_test {

// Sets ORVEL_LOG (or unsets it) for one test and puts the old value back.
class EnvLog {
 public:
  explicit EnvLog(const char* value) {
    if (const char* old = std::getenv("ORVEL_LOG")) old_ = old;
    if (value) ::setenv("ORVEL_LOG", value, 1);
    else ::unsetenv("ORVEL_LOG");
  }
  ~EnvLog() {
    if (old_) ::setenv("ORVEL_LOG", old_->c_str(), 1);
    else ::unsetenv("ORVEL_LOG");
  }

 private:
  std::optional<std::string> old_;
};

// The last `n` entries of the ring.
std::vector<LogLine> tail(size_t n) {
  auto all = recent_log();
  if (all.size() > n) all.erase(all.begin(), all.end() - static_cast<ptrdiff_t>(n));
  return all;
}

// Closes any run of repeats an earlier test left, without capturing its line.
void settle() {
  EnvLog on("1");
  ::testing::internal::CaptureStderr();
  static uint64_t n = 0;
  note("log test settle", ++n);
  (void)::testing::internal::GetCapturedStderr();
}

TEST(EngineLog, DetailIsCutByCharacters) {
  EnvLog off(nullptr);
  std::string four_bytes;
  for (int i = 0; i < 200; ++i) four_bytes += "\xF0\x9F\x98\x80";  // U+1F600
  struct Case {
    std::string name;
    std::string detail;
    std::string kept;
  };
  std::vector<Case> cases = {
      {"201 ascii characters keep 200", std::string(201, 'a'), std::string(200, 'a')},
      {"200 characters are kept whole", std::string(200, 'b'), std::string(200, 'b')},
      {"200 four-byte characters keep 800 bytes", four_bytes, four_bytes},
      {"a four-byte character past 200 is dropped whole", std::string(199, 'c') + "\xC3\xA9\xF0\x9F\x98\x80",
       std::string(199, 'c') + "\xC3\xA9"},
      {"a short text is kept", "short", "short"},
      {"an empty text is kept", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    note("cut test", c.detail);
    auto last = tail(1);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].label, "cut test");
    EXPECT_EQ(last[0].detail, c.kept);
  }
}

TEST(EngineLog, DetailsAreDisplayTexts) {
  EnvLog off(nullptr);
  struct Case {
    std::string name;
    std::string shown;
    std::string want;
  };
  std::vector<Case> cases = {
      {"unsigned count", display(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {"borrowed text", display(std::string_view("borrowed")), "borrowed"},
      {"literal", display("literal"), "literal"},
      {"fault", display(orvel_api::fault::Fault(orvel_api::fault::Fault::Closed{})),
       orvel_api::fault::Fault(orvel_api::fault::Fault::Closed{}).message()},
      {"store error", display(orvel_store::Error(orvel_store::Error::io(2, "gone"))),
       orvel_store::Error(orvel_store::Error::io(2, "gone")).message()},
      {"io error", display(std::make_error_code(std::errc::no_such_file_or_directory)),
       std::make_error_code(std::errc::no_such_file_or_directory).message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.shown, c.want);
  }
  note("count test", uint32_t{7});
  EXPECT_EQ(tail(1)[0].detail, "7");
}

TEST(EngineLog, RingKeepsTheLast256OldestFirst) {
  EnvLog off(nullptr);
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  for (int i = 0; i < 257; ++i) note("ring test", std::to_string(i));
  // The same entry noted again is kept again: counting is for stderr only.
  note("ring test", std::string("256"));
  auto all = recent_log();
  ASSERT_EQ(all.size(), kRingSize);
  EXPECT_EQ(all.front().detail, "2");
  EXPECT_EQ(all[all.size() - 2].detail, "256");
  EXPECT_EQ(all.back().detail, "256");
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].detail, std::to_string(i + 2));
    EXPECT_LE(all[i].time, all[i + 1].time);
  }
  EXPECT_GE(all.front().time, before);
  EXPECT_FALSE(mirrored());
}

TEST(EngineLog, StderrCountsRepeats) {
  struct Note {
    const char* label;
    std::string detail;
  };
  struct Case {
    std::string name;
    std::vector<Note> notes;
    std::string out;
  };
  std::vector<Case> cases = {
      {"three the same then another",
       {{"sync", "x"}, {"sync", "x"}, {"sync", "x"}, {"tick", "y"}},
       "orvel-engine: sync: x\norvel-engine: sync: repeated 2 more times\norvel-engine: tick: y\n"},
      {"a run that never ends writes no count",
       {{"sync", "run"}, {"sync", "run"}, {"sync", "run"}},
       "orvel-engine: sync: run\n"},
      {"same detail, other label, is no repeat",
       {{"first", "d"}, {"second", "d"}},
       "orvel-engine: first: d\norvel-engine: second: d\n"},
      {"one repeat",
       {{"a", "1"}, {"a", "1"}, {"a", "2"}},
       "orvel-engine: a: 1\norvel-engine: a: repeated 1 more times\norvel-engine: a: 2\n"},
      {"the line carries the cut detail", {{"long", std::string(300, 'z')}},
       "orvel-engine: long: " + std::string(200, 'z') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settle();
    EnvLog on("1");
    const size_t before = recent_log().size();
    ::testing::internal::CaptureStderr();
    for (const auto& n : c.notes) note(n.label, n.detail);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.out);
    // Every note reaches the ring, repeats included.
    auto after = recent_log();
    if (before + c.notes.size() <= kRingSize) {
      ASSERT_EQ(after.size(), before + c.notes.size());
    }
    auto last = tail(c.notes.size());
    for (size_t i = 0; i < c.notes.size(); ++i) EXPECT_EQ(last[i].label, c.notes[i].label);
  }
}

TEST(EngineLog, OnlyExactlyOneTurnsStderrOn) {
  std::vector<std::optional<const char*>> values = {std::nullopt, "", "0", "true", "11", " 1", "1 "};
  for (const auto& v : values) {
    SCOPED_TRACE(v ? *v : "unset");
    settle();
    EnvLog env(v ? *v : nullptr);
    ::testing::internal::CaptureStderr();
    note("quiet test", std::string("kept"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(tail(1)[0].label, "quiet test");
    EXPECT_EQ(tail(1)[0].detail, "kept");
    // Nothing is copied to stderr: the log does not count as mirrored.
    EXPECT_FALSE(mirrored());
  }
  EnvLog on("1");
  EXPECT_TRUE(mirrored());
}

TEST(EngineLog, TurningStderrOnContinuesFromTheLastWrittenEntry) {
  settle();
  {
    EnvLog on("1");
    ::testing::internal::CaptureStderr();
    note("switch", std::string("a"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "orvel-engine: switch: a\n");
  }
  {
    // Unmirrored notes do not touch the comparison.
    EnvLog off(nullptr);
    note("switch", std::string("b"));
  }
  EnvLog on("1");
  ::testing::internal::CaptureStderr();
  note("switch", std::string("a"));
  note("switch", std::string("c"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "orvel-engine: switch: repeated 1 more times\norvel-engine: switch: c\n");
}

}  // namespace log_test
}  // namespace orvel_engine::log
