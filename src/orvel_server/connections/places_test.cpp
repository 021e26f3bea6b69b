#include "orvel_server/connections/places.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace orvel_server::connections {
namespace {

namespace ip = boost::asio::ip;

guard::Standing device(std::string id) { return {guard::Principal::device(std::move(id)), {}, 0}; }
guard::Standing peer(std::string id) { return {guard::Principal::peer(std::move(id)), {}, 0}; }
guard::Standing local() { return {guard::Principal::local(), {}, 0}; }

bool always(const guard::Standing&) { return true; }

// Runs `ended` of each place until it completes or there is nothing left to
// run; gives which completed.
std::vector<bool> ended_of(const std::vector<std::shared_ptr<Place>>& places,
                           const std::function<void()>& between = {}) {
  boost::asio::io_context io;
  std::vector<bool> done(places.size(), false);
  for (std::size_t i = 0; i < places.size(); ++i) {
    auto place = places[i];
    boost::asio::co_spawn(
        io,
        [place, &done, i]() -> boost::asio::awaitable<void> {
          co_await place->ended();
          done[i] = true;
        },
        boost::asio::detached);
  }
  io.poll();
  if (between) between();
  io.restart();
  io.poll();
  return done;
}

TEST(Places, EndedCompletesWhenTheConnectionIsToldToEnd) {
  Places places(std::array<PoolLimits, kKinds>{PoolLimits{4, 2, 2}, PoolLimits{4, 2, 2}, PoolLimits{4, 2, 2}},
                [](const guard::Standing& s) { return s.principal.id != "revoked"; });
  auto kept = places.admit(2, [] {});
  auto fallen = places.admit(2, [] {});
  auto oldest = places.admit(1, [] {});
  auto older = places.admit(1, [] {});
  ASSERT_TRUE(kept && fallen && oldest && older);
  kept->signed_in(device("kept"));
  fallen->signed_in(device("revoked"));
  // Nothing signalled yet: none completes.
  EXPECT_EQ(ended_of({kept, fallen, oldest}), (std::vector<bool>{false, false, false}));
  // A fallen standing ended by its listener, and a pending connection made
  // room for a newcomer: both complete, the others wait on.
  std::shared_ptr<Place> newcomer;
  auto done = ended_of({kept, fallen, oldest, older}, [&] {
    places.end_fallen(2);
    newcomer = places.admit(1, [] {});
  });
  EXPECT_EQ(done, (std::vector<bool>{false, true, true, false}));
  // An end signalled before anyone waits is not missed.
  EXPECT_EQ(ended_of({fallen}), std::vector<bool>{true});
}

TEST(Places, LimitsFollowTheListenerAndTheOpenFilesLimit) {
  struct Case {
    std::size_t kind;
    std::uint64_t open_files;
    PoolLimits want;
  };
  const Case cases[] = {
      {0, 1023, {48, 32, 28}}, {0, 1024, {160, 128, 112}}, {1, 1023, {24, 12, 16}},
      {1, 1024, {96, 64, 80}}, {2, 1023, {24, 12, 8}},     {2, 65536, {96, 48, 48}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + std::to_string(c.open_files));
    EXPECT_EQ(pool_limits(c.kind, c.open_files), c.want);
  }
  Places places(1024, always);
  EXPECT_EQ(places.pool(0)->limits(), pool_limits(0, 1024));
  EXPECT_EQ(places.pool(7), places.pool(2));
}

TEST(Places, AFullPoolEndsItsOldestPendingConnection) {
  for (const std::uint64_t open_files : {1023u, 1024u}) {
    SCOPED_TRACE(open_files);
    Places places(open_files, always);
    const std::size_t pending = pool_limits(0, open_files).pending;
    std::vector<std::size_t> ended;
    std::vector<std::shared_ptr<Place>> held;
    for (std::size_t i = 0; i < pending; ++i) held.push_back(places.admit(0, [&ended, i] { ended.push_back(i); }));
    auto other_kind = places.admit(1, [&ended] { ended.push_back(999); });
    EXPECT_TRUE(ended.empty());
    EXPECT_EQ(places.waiting(0), pending);

    auto newcomer = places.admit(0, [] {});
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(ended, std::vector<std::size_t>{0});
    EXPECT_TRUE(held[0]->lost());
    EXPECT_FALSE(held[1]->lost());
    EXPECT_FALSE(other_kind->lost());

    // A signed-in connection no longer counts as pending.
    held[1]->signed_in(device("d1"));
    auto next = places.admit(0, [] {});
    ASSERT_TRUE(next);
    EXPECT_EQ(ended, std::vector<std::size_t>{0});
    EXPECT_EQ(places.waiting(0), pending);
    const std::size_t open = places.open();
    next.reset();
    EXPECT_EQ(places.open(), open - 1);
  }
}

TEST(Places, APoolFullOfSignedInConnectionsRefusesANewcomer) {
  std::set<std::string> fallen;
  std::vector<int> ended;
  Places places(1023, [&](const guard::Standing& s) { return !fallen.contains(s.principal.id); });
  std::vector<std::shared_ptr<Place>> held;
  for (int i = 0; i < 48; ++i) {
    held.push_back(places.admit(0, [&ended, i] { ended.push_back(i); }));
    // Two devices, 24 places each, and none above `signed`: the local
    // application for the rest.
    held.back()->signed_in(i < 20 ? device("a") : i < 28 ? device("b") : local());
  }
  EXPECT_EQ(places.waiting(0), 0u);
  EXPECT_FALSE(places.admit(0, [] {}));
  EXPECT_TRUE(ended.empty());

  // A fallen standing makes its connection the first to give way.
  fallen.insert("b");
  auto newcomer = places.admit(0, [] {});
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(ended, std::vector<int>{20});
  EXPECT_TRUE(held[20]->lost());
  EXPECT_FALSE(held[21]->lost());
  EXPECT_FALSE(held[21]->known());
  EXPECT_TRUE(held[0]->known());
}

TEST(Places, PendingConnectionsOfOneAddress) {
  Places places(1024, always);
  const auto a = ip::make_address("192.0.2.1");
  const auto b = ip::make_address("192.0.2.2");
  std::vector<int> ended;
  std::vector<std::shared_ptr<Place>> held;
  for (int i = 0; i < 16; ++i) held.push_back(places.admit(2, [&ended, i] { ended.push_back(i); }, a));
  auto other = places.admit(2, [&ended] { ended.push_back(100); }, b);
  ASSERT_TRUE(other);
  EXPECT_TRUE(ended.empty());
  auto seventeenth = places.admit(2, [] {}, a);
  ASSERT_TRUE(seventeenth);
  EXPECT_EQ(ended, std::vector<int>{0});
  EXPECT_TRUE(held[0]->lost());
  EXPECT_FALSE(other->lost());
}

TEST(Places, WhatASignInRecords) {
  Places places(1023, always);
  // `signed`: 28 password or device connections in the small main pool.
  std::vector<std::shared_ptr<Place>> held;
  for (int i = 0; i < 28; ++i) {
    held.push_back(places.admit(0, [] {}));
    held.back()->signed_in(device("d" + std::to_string(i)));
  }
  auto over = places.admit(0, [] {});
  over->signed_in(device("late"));
  EXPECT_FALSE(over->known());
  // The local application is always recorded.
  over->signed_in(local());
  EXPECT_TRUE(over->known());
  // The same principal again replaces its own standing whatever the counts.
  held[0]->signed_in(device("d0"));
  EXPECT_TRUE(held[0]->known());

  // A peer is not held back by `signed`, but by 24 places of one principal.
  Places mesh(1024, always);
  std::vector<std::shared_ptr<Place>> peers;
  for (int i = 0; i < 25; ++i) {
    peers.push_back(mesh.admit(2, [] {}));
    peers.back()->signed_in(peer("p"));
  }
  EXPECT_TRUE(peers[23]->known());
  EXPECT_FALSE(peers[24]->known());
  EXPECT_EQ(mesh.waiting(2), 1u);
}

TEST(Places, EndFallenEndsOnlyTheFallenOfItsListener) {
  bool stands = true;
  std::vector<int> ended;
  Places places(1024, [&](const guard::Standing&) { return stands; });
  auto a = places.admit(2, [&] { ended.push_back(1); });
  auto b = places.admit(2, [&] { ended.push_back(2); });
  auto pending = places.admit(2, [&] { ended.push_back(3); });
  auto main = places.admit(0, [&] { ended.push_back(4); });
  a->signed_in(device("x"));
  b->signed_in(device("x"));
  main->signed_in(device("x"));
  places.end_fallen(2);
  EXPECT_TRUE(ended.empty());
  stands = false;
  places.end_fallen(2);
  EXPECT_EQ(ended, (std::vector<int>{1, 2}));
  EXPECT_TRUE(a->lost());
  EXPECT_TRUE(b->lost());
  EXPECT_FALSE(pending->lost());
  EXPECT_FALSE(main->lost());
  EXPECT_FALSE(main->known());  // fallen, though not ended here
}

TEST(Places, GiveUpOneEndsTheOldestPendingConnection) {
  std::vector<int> ended;
  Places places(1024, always);
  auto signed_in = places.admit(0, [&] { ended.push_back(1); });
  signed_in->signed_in(local());
  auto first = places.admit(0, [&] { ended.push_back(2); });
  auto second = places.admit(0, [&] { ended.push_back(3); });
  places.pool(0)->give_up_one();
  EXPECT_EQ(ended, std::vector<int>{2});
  places.pool(0)->give_up_one();
  places.pool(0)->give_up_one();
  EXPECT_EQ(ended, (std::vector<int>{2, 3}));
  EXPECT_FALSE(signed_in->lost());
}

}  // namespace
}  // namespace orvel_server::connections
