// A peer that never answers, on a computer of tests/servers/mesh_net.sh:
// on the tailnet address, a socket that the system takes connections on and
// nothing ever reads or writes, or a peer that completes the TLS handshake
// and then never answers the request. The wait the code under test should
// not make is set to ten minutes, so that a test that went wrong would hang
// rather than pass slowly; nothing here measures time.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <thread>

#include "orvel_mesh/identity_testing.hpp"
#include "orvel_server/mesh/lifecycle.hpp"
#include "orvel_server/mesh/mesh_testing.hpp"
#include "orvel_server/mesh/peers/keep.hpp"
#include "orvel_server/mesh/peers/peers_testing.hpp"
#include "orvel_server/mesh/tls.hpp"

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

using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

// A peer of its own identity on the tailnet address that takes every
// connection and completes its TLS handshake, then reads the request and
// never answers it: a call to it lasts as long as its own limit.
struct Mute {
  explicit Mute(const mesh::tls::Own& own) : config(*mesh::tls::listener(own)) {
    asio::co_spawn(io, serve(), asio::detached);
    runner = std::thread([this] { io.run(); });
  }
  ~Mute() {
    io.stop();
    runner.join();
  }

  asio::awaitable<void> serve() {
    for (;;) {
      auto [failed, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (failed) co_return;
      asio::co_spawn(io, hold(std::make_shared<Stream>(std::move(socket), config.context())), asio::detached);
    }
  }
  static asio::awaitable<void> hold(std::shared_ptr<Stream> stream) {
    auto [shook] = co_await stream->async_handshake(Stream::server, asio::as_tuple(asio::use_awaitable));
    if (shook) co_return;
    char byte = 0;
    for (;;) {
      auto [read, n] = co_await asio::async_read(*stream, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      if (read) co_return;
    }
  }
  peers::Address at() const { return acceptor.local_endpoint(); }

  mesh::tls::ServerConfig config;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("100.64.0.1"), 0}};
  std::thread runner;
};

mesh::tls::Own own_of_new_identity() {
  auto made = orvel_mesh::identity::Identity::generate();
  EXPECT_TRUE(made);
  auto own = mesh::tls::Own::make(made->identity);
  EXPECT_TRUE(own);
  return *own;
}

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
  const auto laptop = own_of_new_identity();
  Mute mute(laptop);
  const std::string id = peers::testing::admit(*rig.core, laptop.key());
  const std::string own = *rig.core->id();
  rig.told->set_claims({peers::testing::claim("a1", own, peers::testing::Role::Lead, 3)});
  auto running = mesh::Mesh::start(rig.served(), rig.door.places);
  auto peer = rig.core->peers().get(id);
  ASSERT_TRUE(peer);
  // Where it last answered, and lately: the goodbye calls it there. (The
  // list's addresses would not do: this computer's facts, said again once
  // its listener is up, bring the list's own.)
  peer->answered_at(mute.at());
  peer->mark();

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
