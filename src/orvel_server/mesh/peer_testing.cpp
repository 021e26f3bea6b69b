#include "orvel_server/mesh/peer_testing.hpp"

#include <gtest/gtest.h>

#include "orvel_mesh/list/records.hpp"
#include "orvel_server/auth/auth.hpp"
#include "orvel_server/guard/guard.hpp"
#include "orvel_server/http/streams.hpp"
#include "orvel_server/mesh/join/challenges.hpp"
#include "orvel_server/pairing.hpp"

namespace orvel_server::mesh::testing {

namespace list = orvel_mesh::list;
using orvel_core::Err;

Computer::Computer(const boost::asio::any_io_executor& runtime, std::string name)
    : core(Core::make(runtime, dir.path(), "2.0.0",
                      reach::Computer{.name = std::move(name),
                                      .machine = "0123456789abcdef0123456789abcdef",
                                      .kind = list::Kind::Desktop},
                      false, false)) {}

std::string Computer::id() const { return core->id().value_or(""); }

orvel_mesh::identity::PublicKey Computer::key() const {
  return core->with([](const Own& own) { return own.identity->public_key(); }).value_or(orvel_mesh::identity::PublicKey{});
}

void admit(Computer& a, Computer& b) {
  const std::string b_id = b.id();
  const auto b_key = b.key();
  auto added = a.core->change([&](Own& own) -> orvel_core::Result<Change<bool>, orvel_mesh::Error> {
    list::Server s{.id = b_id, .name = "laptop", .kind = list::Kind::Portable, .key = b_key,
                   .added_by = own.id(), .added_ms = now_ms(), .facts = {}};
    if (auto r = own.list.add_server(*own.identity, s); !r) return Err(r.error());
    return Change<bool>{true, {}};
  });
  ASSERT_TRUE(added && *added);
  const std::string bytes = *a.core->list_bytes();
  auto taken = b.core->change([&](Own& own) -> orvel_core::Result<Change<bool>, orvel_mesh::Error> {
    auto l = list::List::from_bytes(bytes);
    if (!l) return Err(l.error());
    own.list = std::move(*l);
    own.removed = false;
    return Change<bool>{true, {}};
  });
  ASSERT_TRUE(taken && *taken);
}

Serving::Serving(const boost::asio::any_io_executor& runtime) : computer(runtime, "desk") {
  auto auth = auth::Auth::open(computer.dir.path());
  EXPECT_TRUE(auth);
  auto [tunnel_tx, tunnel_rx] = orvel_core::task::watch<tunnel::Status>(tunnel::Off{});
  auto guard = guard::Guard::make(*auth, "the-registration-secret-of-forty-three-chrs", 49731, std::move(tunnel_rx));
  EXPECT_TRUE(guard);
  served = std::make_shared<http::Served>(http::Served{
      .hub = nullptr,
      .auth = *auth,
      .pairing = std::make_shared<pairing::Pairing>(),
      .remote = tunnel::Remote::make(runtime, 0, computer.dir.path(),
                                     orlun::client::Options{.data_dir = computer.dir.path() / "orlun"}),
      .guard = (*guard)->with_mesh(computer.core),
      .core = computer.core,
      .challenges = std::make_shared<mesh::join::Challenges>(),
      .streams = std::make_shared<http::Streams>(),
      .site = std::nullopt,
      .image = nullptr,
      .version = "2.0.0",
      .stop = orvel_core::task::watch<bool>(false).first,
      .port = 49731,
  });
  computer.core->set_served(served);
  auto g = served->guard;
  places = std::make_shared<connections::Places>(1024, [g](const guard::Standing& s) { return g->stands(s); });
}

}  // namespace orvel_server::mesh::testing
