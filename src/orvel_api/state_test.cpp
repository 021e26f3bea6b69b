#include "orvel_api/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace orvel_api::state {
namespace {

std::atomic<int> first_runs{0};
std::atomic<int> second_runs{0};
void first_callback() {
  ++first_runs;
}
void second_callback() {
  ++second_runs;
}

void start_clean() {
  reset_for_tests();
  first_runs = 0;
  second_runs = 0;
}

class StateTest : public testing::Test {
 protected:
  void SetUp() override { start_clean(); }
  void TearDown() override { reset_for_tests(); }
};

enum class Step { RegisterFirst, RegisterSecond, Note, Clear, SetDiskFull };

TEST_F(StateTest, DamageEpisodes) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int first, second;
    bool damaged, disk_full;
  };
  using S = Step;
  std::vector<Case> cases = {
      {"nothing happened", {}, 0, 0, false, false},
      {"two notes run the callback once", {S::RegisterFirst, S::Note, S::Note}, 1, 0, true, false},
      {"a note after a clear runs it again",
       {S::RegisterFirst, S::Note, S::Note, S::Clear, S::Note},
       2,
       0,
       true,
       false},
      {"clear alone leaves it clean", {S::RegisterFirst, S::Note, S::Clear}, 1, 0, false, false},
      {"a note without a callback runs nothing", {S::Note}, 0, 0, true, false},
      {"registering after a note waits for the next episode",
       {S::Note, S::RegisterFirst, S::Note},
       0,
       0,
       true,
       false},
      {"... which comes after a clear",
       {S::Note, S::RegisterFirst, S::Note, S::Clear, S::Note},
       1,
       0,
       true,
       false},
      {"a second registration leaves the first",
       {S::RegisterFirst, S::RegisterSecond, S::Note},
       1,
       0,
       true,
       false},
      {"clear leaves the disk-full flag", {S::SetDiskFull, S::Note, S::Clear}, 0, 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_clean();
    for (Step s : c.steps) {
      switch (s) {
        case S::RegisterFirst:
          on_damage(first_callback);
          break;
        case S::RegisterSecond:
          on_damage(second_callback);
          break;
        case S::Note:
          note_damage();
          break;
        case S::Clear:
          clear_damage();
          break;
        case S::SetDiskFull:
          DISK_FULL = true;
          break;
      }
    }
    EXPECT_EQ(first_runs.load(), c.first);
    EXPECT_EQ(second_runs.load(), c.second);
    EXPECT_EQ(DAMAGED.load(), c.damaged);
    EXPECT_EQ(DISK_FULL.load(), c.disk_full);
  }
}

TEST_F(StateTest, CallbackRunsOnTheNotingThread) {
  static std::atomic<std::thread::id> ran_on{};
  on_damage([] { ran_on = std::this_thread::get_id(); });
  std::thread::id noter;
  std::thread t([&] {
    noter = std::this_thread::get_id();
    note_damage();
  });
  t.join();
  EXPECT_EQ(ran_on.load(), noter);
}

TEST_F(StateTest, ManyThreadsNotingAtOnceRunTheCallbackOnce) {
  on_damage(first_callback);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    clear_damage();
    first_runs = 0;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&go] {
        while (!go.load()) std::this_thread::yield();
        note_damage();
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(first_runs.load(), 1);
    EXPECT_TRUE(DAMAGED.load());
  }
}

TEST_F(StateTest, ManyThreadsRegisteringStoreExactlyOne) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&go, i] {
      while (!go.load()) std::this_thread::yield();
      on_damage(i % 2 == 0 ? first_callback : second_callback);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  note_damage();
  EXPECT_EQ(first_runs.load() + second_runs.load(), 1);
  clear_damage();
  note_damage();
  // The same one runs again: the cell never changes once set.
  EXPECT_TRUE(first_runs.load() == 2 || second_runs.load() == 2);
}

}  // namespace
}  // namespace orvel_api::state
