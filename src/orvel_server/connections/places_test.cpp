#include "orvel_server/connections/places.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace orvel_server::connections {
namespace {

guard::Standing device(std::string id) { return {guard::Principal::device(std::move(id)), {}, 0}; }

TEST(Places, LimitsFollowTheOpenFilesLimit) {
  struct Case {
    std::uint64_t open_files;
    std::size_t open;
    std::size_t waiting;
  };
  const Case cases[] = {{10240, 9984, 2496}, {1024, 768, 192}, {64, 48, 12}, {1, 1, 1}, {0, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.open_files);
    const Limits l = limits_for(c.open_files);
    EXPECT_EQ(l.open, c.open);
    EXPECT_EQ(l.waiting, c.waiting);
  }
}

TEST(Places, AFullPoolEndsItsOldestWaitingConnection) {
  std::vector<int> ended;
  Places places(Limits{10, 2}, [](const guard::Standing&) { return true; });
  auto a = places.admit(0, [&] { ended.push_back(1); });
  auto b = places.admit(0, [&] { ended.push_back(2); });
  auto other_door = places.admit(1, [&] { ended.push_back(9); });
  ASSERT_TRUE(a && b && other_door);
  EXPECT_EQ(places.waiting(0), 2u);

  auto c = places.admit(0, [&] { ended.push_back(3); });
  ASSERT_TRUE(c);
  EXPECT_EQ(ended, std::vector<int>{1});
  EXPECT_TRUE(a->lost());
  EXPECT_FALSE(b->lost());
  EXPECT_FALSE(other_door->lost());

  // A signed-in connection leaves the pool and is not ended for newcomers.
  b->signed_in(device("d1"));
  auto d = places.admit(0, [&] { ended.push_back(4); });
  ASSERT_TRUE(d);
  EXPECT_EQ(ended, std::vector<int>{1});
  EXPECT_EQ(places.waiting(0), 2u);
  EXPECT_EQ(places.open(), 4u);

  d.reset();
  EXPECT_EQ(places.open(), 3u);
}

TEST(Places, AFullTableMakesRoomFromFallenThenWaitingConnections) {
  std::set<std::string> fallen;
  std::vector<int> ended;
  Places places(Limits{2, 2}, [&](const guard::Standing& s) { return !fallen.contains(s.principal.id); });
  auto a = places.admit(0, [&] { ended.push_back(1); });
  auto b = places.admit(0, [&] { ended.push_back(2); });
  a->signed_in(device("a"));
  b->signed_in(device("b"));
  // Every place holds a connection that stands: the newcomer is refused.
  EXPECT_FALSE(places.admit(0, [&] { ended.push_back(3); }));
  EXPECT_TRUE(ended.empty());

  fallen.insert("a");
  auto c = places.admit(1, [&] { ended.push_back(4); });
  ASSERT_TRUE(c);
  EXPECT_EQ(ended, std::vector<int>{1});
  EXPECT_TRUE(a->lost());

  // Full again: a waiting connection of any door makes room.
  auto d = places.admit(0, [&] { ended.push_back(5); });
  ASSERT_TRUE(d);
  EXPECT_EQ(ended, (std::vector<int>{1, 4}));
  EXPECT_TRUE(c->lost());
}

TEST(Places, SweepEndsConnectionsThatNoLongerStand) {
  bool stands = true;
  int ended = 0;
  Places places(Limits{8, 8}, [&](const guard::Standing&) { return stands; });
  auto signed_in = places.admit(0, [&] { ++ended; });
  auto waiting = places.admit(0, [&] { ++ended; });
  signed_in->signed_in(device("x"));
  places.sweep();
  EXPECT_EQ(ended, 0);
  stands = false;
  places.sweep();
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(signed_in->lost());
  EXPECT_FALSE(waiting->lost());
}

}  // namespace
}  // namespace orvel_server::connections
