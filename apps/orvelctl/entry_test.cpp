#include "orvelctl/entry.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "orvel_store/store.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "orvelctl/built_testing.hpp"
#include "orvelctl/usage.hpp"

namespace {

struct Outcome {
  int code;
  std::string out, err;
};

Outcome run_main(std::vector<std::string_view> args) {
  std::ostringstream out, err;
  int code = orvelctl::main(args, out, err);
  return {code, out.str(), err.str()};
}

TEST(Entry, UsageTextIsExact) {
  EXPECT_EQ(orvelctl::kUsage.size(), 3979u);
  EXPECT_EQ(std::count(orvelctl::kUsage.begin(), orvelctl::kUsage.end(), '\n'), 26);
  EXPECT_TRUE(orvelctl::kUsage.starts_with("usage: orvelctl [--profile PATH] [--fixture] COMMAND\n  view "));
  EXPECT_TRUE(orvelctl::kUsage.ends_with("| undo ID --offline"));
}

TEST(Entry, StandAloneRequests) {
  struct Case {
    std::vector<std::string_view> args;
    int code;
    bool usage_on_stdout;
    bool error_on_stderr;
  };
  const std::vector<Case> cases = {
      {{"-h"}, 0, true, false},
      {{"--help"}, 0, true, false},
      {{}, 1, false, true},
      {{"--help", "stats"}, 1, false, true},
      {{"-H"}, 1, false, true},
      {{"--profile"}, 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : std::string(c.args[0]));
    auto o = run_main(c.args);
    EXPECT_EQ(o.code, c.code);
    if (c.usage_on_stdout) EXPECT_EQ(o.out, std::string(orvelctl::kUsage) + "\n");
    if (c.error_on_stderr) {
      EXPECT_EQ(o.err, "orvelctl: " + std::string(orvelctl::kUsage) + "\n");
      EXPECT_EQ(o.out, "");
    }
  }
}

TEST(Entry, VersionText) {
  auto o = run_main({"--version"});
  EXPECT_EQ(o.code, 0);
  EXPECT_TRUE(std::regex_match(o.out, std::regex("Tovra 0\\.1\\.0 \\([0-9]+\\) \xC2\xB7 [0-9a-f]{7}\n")))
      << o.out;
  EXPECT_EQ(o.err, "");
}

TEST(Entry, ProgramPrintsUsageAndExitsZero) {
  std::string cmd = orvelctl::built::program() + " --help";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) text.append(buf.data(), n);
  int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(text, std::string(orvelctl::kUsage) + "\n");
}

// A stream buffer that takes nothing: every write fails, as on a full disk.
class RefusingBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

// A stream buffer that takes the text but cannot pass it on.
class UnflushableBuffer : public std::stringbuf {
 protected:
  int sync() override { return -1; }
};

TEST(Entry, FailedOutputIsAnError) {
  const std::string message = "orvelctl: " + std::string(orvelctl::kOutputFailed) + "\n";
  for (std::string_view arg : {"--version", "--help", "-h"}) {
    SCOPED_TRACE(arg);
    std::vector<std::string_view> args = {arg};
    {
      RefusingBuffer buffer;
      std::ostream out(&buffer);
      std::ostringstream err;
      EXPECT_EQ(orvelctl::main(args, out, err), 1);
      EXPECT_EQ(err.str(), message);
    }
    {
      UnflushableBuffer buffer;
      std::ostream out(&buffer);
      std::ostringstream err;
      EXPECT_EQ(orvelctl::main(args, out, err), 1);
      EXPECT_EQ(err.str(), message);
    }
  }
}

// Exit status and standard error of the program with its standard output sent to `target`.
Outcome run_program_to(const std::string& args, const std::string& target) {
  // Standard error goes to the pipe, then standard output to the target.
  const std::string cmd = orvelctl::built::program() + " " + args + " 2>&1 >" + target;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "", ""};
  std::string text;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) text.append(buf.data(), n);
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, "", text};
}

TEST(Entry, ProgramExitsOneWhenStandardOutputIsFull) {
  const std::string message = "orvelctl: " + std::string(orvelctl::kOutputFailed) + "\n";
  struct Case {
    std::string args;
    std::string target;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"--version", "/dev/full", 1, message},
      {"--help", "/dev/full", 1, message},
      {"--version", "/dev/null", 0, ""},
      {"--help", "/dev/null", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args + " > " + c.target);
    auto o = run_program_to(c.args, c.target);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.err, c.err);
  }
}

// Exit status, standard output and standard error of the program.
Outcome run_program(const std::string& args) {
  orvel_testing::TempDir logs("orvelctl-out");
  const std::string out_file = (logs.path() / "out").string();
  Outcome o = run_program_to(args, out_file);
  std::ifstream in(out_file);
  o.out.assign(std::istreambuf_iterator<char>(in), {});
  return o;
}

TEST(Entry, ASecondWriterIsRefusedWhileReadersGoOn) {
  orvel_testing::TempDir tmp;
  const std::string p = (tmp.path() / "profile").string();
  auto init = run_program("--profile " + p + " demo init --seed 7 --at 2024-03-01T09:30:00Z --scale 1");
  ASSERT_EQ(init.code, 0) << init.err;
  ASSERT_EQ(run_program("--profile " + p + " sync --once").code, 0);
  // This test process is the writer: it holds the profile's owner lock.
  auto writer = orvel_store::Store::open(tmp.path() / "profile", true);
  ASSERT_TRUE(writer) << writer.error().message();
  const std::string held =
      "orvelctl: Tovra (or another orvelctl) has this profile open. Quit Tovra (Ctrl+Q), then "
      "run this again. Nothing was done.\n";
  struct Case {
    std::string words;
    int code;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"act archive t0251 --offline", 75, "", held},
      {"undo 1 --offline", 75, "", held},
      {"sync --once", 75, "", held},
      {"compact", 75, "", held},
      {"stats", 0, "accounts=5,conversations=261\n", ""},
      {"op show 1", 1, "", "orvelctl: unknown operation\n"},
      {"db-repair", 0, "error=profile already has a writer unrepairable=None\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    auto o = run_program("--profile " + p + " " + c.words);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
  // Once the writer is gone, the archive goes through.
  { auto gone = std::move(*writer); }
  auto o = run_program("--profile " + p + " act archive t0251 --offline");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "1\n");
}

}  // namespace
