// A peer that never answers, on a computer of tests/servers/mesh_net.sh: a
// socket on the tailnet address that the system accepts connections on and
// nothing ever reads or writes. The wait the code under test should not
// make is set to ten minutes, so that a test that went wrong would hang
// rather than pass slowly; nothing here measures time.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "orvel_mesh/identity_testing.hpp"
#include "orvel_server/mesh/lifecycle.hpp"
#include "orvel_server/mesh/mesh_testing.hpp"
#include "orvel_server/mesh/peers/keep.hpp"
#include "orvel_server/mesh/peers/peers_testing.hpp"

namespace silent_peer_net_test {

namespace asio = boost::asio;
namespace mesh = orvel_server::mesh;
namespace peers = orvel_server::mesh::peers;
using mesh::testing::MeshRig;
using orvel_mesh::identity::testing::Signer;
using namespace std::chrono_literals;

bool on_the_mesh_computer() { return std::getenv("ORVEL_MESH_NET") != nullptr; }

// Listens on the computer's tailnet address and never accepts: the system
// completes the connections, and nothing answers on them.
struct Silent {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("100.64.0.1"), 0}};

  std::string text() const { return "wss://100.64.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
};

// A laptop of the rig's mesh that listens at the silent socket; its id.
std::string silent_laptop(MeshRig& rig, const Signer& laptop, const Silent& silent) {
  const std::string id = peers::testing::admit(*rig.core, laptop.public_key());
  peers::testing::state_addresses(*rig.core, id, {silent.text()});
  return id;
}

TEST(KeepInTouchNet, AFreshPeerIsContactedAtOnce) {
  if (!on_the_mesh_computer()) GTEST_SKIP() << "runs on a computer of tests/servers/mesh_net.sh";
  MeshRig rig;
  Silent silent;
  const Signer laptop;
  // Listed before the core knows the service, so that no task of the
  // table calls the laptop: the only caller is the task started here.
  const std::string id = silent_laptop(rig, laptop, silent);
  rig.serve();
  auto peer = peers::testing::apart(id, laptop.public_key(), peers::testing::key_of(*rig.core));
  auto keeping = rig.rt->spawn(peers::keep_in_touch(rig.core, peer, 10min));
  // The first contact dials the laptop without waiting for the interval.
  auto dialled = silent.acceptor.accept();
  EXPECT_TRUE(dialled.is_open());
  keeping.abort();
}

TEST(MeshLifecycleNet, APeerThatNeverAnswersDoesNotHoldTheStop) {
  if (!on_the_mesh_computer()) GTEST_SKIP() << "runs on a computer of tests/servers/mesh_net.sh";
  MeshRig rig;
  Silent silent;
  const Signer laptop;
  const std::string id = silent_laptop(rig, laptop, silent);
  const std::string own = *rig.core->id();
  rig.told->set_claims({peers::testing::claim("a1", own, peers::testing::Role::Lead, 3)});
  auto running = mesh::Mesh::start(rig.served(), rig.door.places);
  auto peer = rig.core->peers().get(id);
  ASSERT_TRUE(peer);
  peer->mark();  // reachable, so the goodbye calls it

  // Its claim call would wait ten minutes, and so would the stop: only the
  // goodbye's cut-off lets the stop end.
  EXPECT_TRUE(rig.run(running->stop(true, 10min, {.cut_off = 50ms, .call = 10min})));
  // The goodbye was said: the lead is told as a release from now on.
  const auto told = rig.core->peers().own_claims(*rig.core);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].release);
  EXPECT_EQ(told[0].final_seq, 3u);
}

}  // namespace silent_peer_net_test
