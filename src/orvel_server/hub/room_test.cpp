#include "orvel_server/hub/room.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orvel_server::hub {
namespace {

using guard::Principal;

TEST(HubRoom, TheLocalApplicationIsNeverRefused) {
  auto room = Room::make();
  std::vector<Weight> held;
  for (int i = 0; i < 4; ++i) {
    auto w = Room::take(room, Principal::local(), kRoomTotal);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->amount(), 0u);
    held.push_back(std::move(*w));
  }
  EXPECT_EQ(room->total(), 0u);
}

TEST(HubRoom, OnePrincipalMayFillItsShareExactlyAndGetsItBackWhenDropped) {
  auto room = Room::make();
  const auto device = Principal::device("d1");
  auto first = Room::take(room, device, kRoomEach - 10);
  ASSERT_TRUE(first);
  auto last = Room::take(room, device, 10);
  ASSERT_TRUE(last);
  EXPECT_EQ(room->waiting(device), kRoomEach);
  EXPECT_FALSE(Room::take(room, device, 1));
  EXPECT_TRUE(Room::take(room, Principal::password(), 1));  // another principal has its own share
  last.reset();
  EXPECT_EQ(room->waiting(device), kRoomEach - 10);
  EXPECT_TRUE(Room::take(room, device, 10));
  first.reset();
  EXPECT_EQ(room->waiting(device), 0u);
  EXPECT_EQ(room->total(), 0u);
}

TEST(HubRoom, PrincipalsTogetherStopAtTheTotal) {
  auto room = Room::make();
  auto a = Room::take(room, Principal::device("a"), kRoomEach);
  auto b = Room::take(room, Principal::peer("b"), kRoomEach - 1);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(Room::take(room, Principal::device("c"), 1));  // dropped at once
  auto c = Room::take(room, Principal::device("c"), 1);
  ASSERT_TRUE(c);
  EXPECT_FALSE(Room::take(room, Principal::device("d"), 1));
  EXPECT_EQ(room->total(), kRoomTotal);
  // Devices are told apart by their id, and a device from a peer of the same id.
  EXPECT_EQ(room->waiting(Principal::device("b")), 0u);
  EXPECT_EQ(room->waiting(Principal::peer("b")), kRoomEach - 1);
}

TEST(HubRoom, AMovedWeightGivesItsRoomBackOnce) {
  auto room = Room::make();
  auto w = Room::take(room, Principal::password(), 100);
  ASSERT_TRUE(w);
  Weight moved = std::move(*w);
  w.reset();
  EXPECT_EQ(room->total(), 100u);
  { Weight gone = std::move(moved); }
  EXPECT_EQ(room->total(), 0u);
}

}  // namespace
}  // namespace orvel_server::hub
