#pragma once

// A scripted engine link for the command tests: answers and events are queued
// beforehand, requests are recorded, lines go to a string.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "orvel_api/fault.hpp"
#include "orvel_core/time.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "orvelctl/entry.hpp"
#include "orvelctl/reading/view_commands.hpp"
#include "orvelctl/words.hpp"

namespace orvelctl::engine::testing {

class FakeLink final : public Link {
 public:
  using Answer = orvel_api::answer::Answer;
  using Event = orvel_api::answer::Event;
  using Fault = orvel_api::fault::Fault;

  // One scripted ask_id or directory result: an answer, or an error text.
  using Result = orvel_core::Result<Answer, std::string>;

  std::deque<Result> answers;
  std::optional<orvel_core::Result<orvel_api::accounts::DirectoryPage, std::string>> directory_page;
  // Events handed out by next(); nothing means the wait ran out, and so does
  // an empty queue.
  std::deque<std::optional<Event>> events;
  // Submissions from this index on are refused with this fault.
  std::optional<std::pair<std::size_t, Fault>> refuse;

  std::vector<orvel_api::command::Command> asked;      // by ask_id
  std::vector<orvel_api::command::Command> submitted;  // by submit
  int directories = 0;
  std::ostringstream lines;
  // Ids that submit hands out: 100, 101, ...
  std::uint64_t next_id = 100;

  Asked ask_id(orvel_api::command::Command command) override {
    asked.push_back(std::move(command));
    if (answers.empty()) return orvel_core::Err(std::string("engine request timed out"));
    auto r = std::move(answers.front());
    answers.pop_front();
    if (!r) return orvel_core::Err(std::move(r).error());
    return std::pair<std::uint64_t, Answer>(asked.size(), std::move(*r));
  }
  orvel_core::Result<orvel_api::accounts::DirectoryPage, std::string> directory() override {
    ++directories;
    if (!directory_page) return orvel_core::Err(std::string("invalid directory reply"));
    return *directory_page;
  }
  orvel_core::Result<std::uint64_t, Fault> submit(orvel_api::command::Command command) override {
    const std::size_t index = submitted.size();
    submitted.push_back(std::move(command));
    if (refuse && index >= refuse->first) return orvel_core::Err(refuse->second);
    return next_id++;
  }
  std::optional<Event> next(Instant) override {
    if (events.empty()) return std::nullopt;
    auto e = std::move(events.front());
    events.pop_front();
    return e;
  }
  std::ostream& out() override { return lines; }

  // Sign-in progress records, handed out by every watch taken.
  std::deque<orvel_api::accounts::SignInProgress> progress;
  // The number of submissions made when the progress watch was taken.
  std::optional<std::size_t> watched_at;
  std::unique_ptr<ProgressWatch> watch_sign_in() override {
    watched_at = submitted.size();
    class Watch final : public ProgressWatch {
     public:
      explicit Watch(std::deque<orvel_api::accounts::SignInProgress>& q) : q_(q) {}
      std::optional<orvel_api::accounts::SignInProgress> waiting() override {
        if (q_.empty()) return std::nullopt;
        auto p = q_.front();
        q_.pop_front();
        return p;
      }

     private:
      std::deque<orvel_api::accounts::SignInProgress>& q_;
    };
    return std::make_unique<Watch>(progress);
  }

  std::string text() const { return lines.str(); }
};

// A reply event for request `id`.
inline orvel_api::answer::Event reply(std::uint64_t id, orvel_api::answer::Answer answer) {
  return orvel_api::answer::Event::Reply{id, std::move(answer)};
}
inline orvel_api::answer::Event failed_reply(std::uint64_t id, orvel_api::fault::Fault fault) {
  return orvel_api::answer::Event::Reply{id, orvel_core::Err(std::move(fault))};
}

// The words of a command line, owned.
inline std::vector<std::string> words_of(std::initializer_list<const char*> w) {
  return {w.begin(), w.end()};
}

// One command line run in-process on `profile`, as the program runs it.
struct Ran {
  int code;
  std::string out, err;
};
inline Ran main_with(const std::filesystem::path& profile, std::vector<std::string> words) {
  words.insert(words.begin(), {"--profile", profile.string()});
  std::vector<std::string_view> args(words.begin(), words.end());
  std::ostringstream out, err;
  const int code = orvelctl::main(args, out, err);
  return {code, out.str(), err.str()};
}

// A command that must be refused: exit 1, nothing on standard output and
// `err` on standard error.
struct Refused {
  std::vector<std::string> words;
  std::string err;
};
inline void expect_refused(const std::filesystem::path& profile, const std::vector<Refused>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto r = main_with(profile, c.words);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// A demonstration profile, initialised and synced once.
class SyncedDemo : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made now, so that the engine's inbox window, which follows the real
    // clock, holds its mail.
    auto at = orvelctl::words::utc_text(orvel_core::time::now_ms() / 1000 * 1000);
    ASSERT_TRUE(at);
    auto init = main_with(dir(), {"demo", "init", "--seed", "4", "--at", *at, "--scale", "1"});
    ASSERT_EQ(init.code, 0) << init.err;
    auto sync = main_with(dir(), {"sync", "--once"});
    ASSERT_EQ(sync.code, 0) << sync.err;
  }
  std::filesystem::path dir() const { return tmp.path() / "profile"; }
  orvel_testing::TempDir tmp;
};

}  // namespace orvelctl::engine::testing
