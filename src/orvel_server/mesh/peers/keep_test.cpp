// The keep-in-touch task of one peer without the network: a peer outside
// the list is refused before any call, so its reachability is what the test
// makes it, and every cycle of the task shows in the mesh state's publish
// check.

#include "orvel_server/mesh/peers/keep.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "orvel_core/task/select.hpp"
#include "orvel_engine/mesh/handle.hpp"
#include "orvel_mesh/identity_testing.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/mesh_testing.hpp"
#include "orvel_server/mesh/peers/peers_testing.hpp"
#include "orvel_server/mesh/peers/table.hpp"

namespace orvel_server::mesh::peers {
namespace keep_test {

namespace task = orvel_core::task;
using namespace std::chrono_literals;
using mesh::testing::MeshRig;
using orvel_mesh::identity::testing::Signer;

// Whether one more cycle of the task ended; false only when none did in a
// minute, which no cycle here comes near.
bool cycled(MeshRig& rig) {
  auto core = rig.core;
  auto got = rig.run([](std::shared_ptr<Core> core) -> boost::asio::awaitable<bool> {
    auto woke = co_await task::select(task::notified(core->publish_check()), task::sleep_for(60s));
    co_return woke.index() == 0;
  }(core));
  return got;
}

// The peer is woken and one whole cycle runs after whatever ran before.
bool nudged(MeshRig& rig, Peer& peer) {
  for (int i = 0; i < 2; ++i) {
    peer.nudge().notify_one();
    if (!cycled(rig)) return false;
  }
  return true;
}

// The engine's notices that the mesh changed, taken from its queue.
std::size_t changes(MeshRig& rig) {
  std::size_t n = 0;
  while (auto ask = rig.asks->try_recv())
    if (std::holds_alternative<orvel_engine::mesh::Ask::Changed>(ask->v)) ++n;
  return n;
}

// The engine hears that the mesh changed when the peer becomes reachable
// and when it falls silent, not at every cycle; a nudge starts a cycle.
TEST(KeepInTouch, TheEngineHearsOfReachabilityChangesOnly) {
  MeshRig rig;
  rig.serve();
  const Signer stranger;
  auto peer = testing::apart("s_stranger", stranger.public_key(), testing::key_of(*rig.core));
  (void)changes(rig);
  peer->mark();
  auto running = rig.rt->spawn(keep_in_touch(rig.core, peer));
  ASSERT_TRUE(cycled(rig));
  EXPECT_EQ(changes(rig), 1u);
  ASSERT_TRUE(nudged(rig, *peer));
  EXPECT_EQ(changes(rig), 0u);

  peer->failed();
  ASSERT_TRUE(nudged(rig, *peer));
  EXPECT_EQ(changes(rig), 1u);
  ASSERT_TRUE(nudged(rig, *peer));
  EXPECT_EQ(changes(rig), 0u);

  peer->mark();
  ASSERT_TRUE(nudged(rig, *peer));
  EXPECT_EQ(changes(rig), 1u);
  running.abort();
}

}  // namespace keep_test
}  // namespace orvel_server::mesh::peers
