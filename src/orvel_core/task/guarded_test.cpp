#include "orvel_core/task/guarded.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvel_core::task {
namespace {

TEST(TaskGuarded, LockWithAndReadReachTheSameValue) {
  Guarded<std::map<int, std::string>, std::shared_mutex> g;
  g.lock()->emplace(1, "one");
  {
    auto held = g.lock();
    held->emplace(2, "two");
    (*held)[3] = "three";
  }
  EXPECT_EQ(g.with([](auto& m) { return m.size(); }), 3u);
  EXPECT_EQ(g.read()->at(2), "two");
  EXPECT_EQ(g.with_read([](const auto& m) { return m.at(3); }), "three");
  const auto& c = g;
  EXPECT_EQ(c.lock()->at(1), "one");
  EXPECT_EQ(c.with([](const auto& m) { return m.count(4); }), 0u);

  Guarded<std::optional<std::string>> o(std::in_place, "start");
  EXPECT_EQ(*o.with([](auto& v) { return v; }), "start");
  o.with([](auto& v) { v.reset(); });
  EXPECT_FALSE(o.lock()->has_value());
}

TEST(TaskGuarded, TheLockIsHeldWhileTheHandleLives) {
  Guarded<int> g;
  auto held = g.lock();
  bool done = false;
  std::thread other([&] { g.with([&](int& v) { done = v == 1; }); });
  *held = 1;
  { auto gone = std::move(held); }  // the moved-to handle lets go
  other.join();
  EXPECT_TRUE(done);
}

TEST(TaskGuarded, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  Guarded<std::vector<int>> g;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) g.lock()->push_back(t * kEach + i);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(g.lock()->size(), std::size_t{kThreads * kEach});
}

}  // namespace
}  // namespace orvel_core::task
