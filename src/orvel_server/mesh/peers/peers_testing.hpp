#pragma once

// Helpers of the peer link's tests: claims made in one line, servers put in
// a core's list by their key alone, the addresses a list states for a
// server, and a peer that belongs to no table (so no task touches it).
// Test code only.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_engine/mesh/claim.hpp"
#include "orvel_engine/mesh/peers.hpp"
#include "orvel_mesh/identity.hpp"
#include "orvel_mesh/list/records.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/peers/table.hpp"
#include "orvel_server/mesh/tls.hpp"

namespace orvel_engine::mesh {
// Failures name the error and the claims their fields.
inline void PrintTo(const PeerError& error, std::ostream* out) { *out << orvel_core::json::debug_text(error); }
inline void PrintTo(const Claim& claim, std::ostream* out) { *out << orvel_core::json::debug_text(claim); }
}  // namespace orvel_engine::mesh

namespace orvel_server::mesh::peers::testing {

using orvel_api::mesh::Role;

inline Claim claim(std::string account, std::string server, Role role = Role::Follow, std::uint64_t seq = 0) {
  Claim c;
  c.account = std::move(account);
  c.server = std::move(server);
  c.role = role;
  c.seq = seq;
  return c;
}

// The same claim let go: released, up to `final_seq`.
inline Claim released(Claim c, std::optional<std::uint64_t> final_seq) {
  c.release = true;
  c.final_seq = final_seq;
  return c;
}

// A server of that key becomes a member of the core's list, signed by the
// core; its id.
inline std::string admit(Core& core, const orvel_mesh::identity::PublicKey& key, std::string name = "laptop") {
  const std::string id = orvel_mesh::identity::server_id(key);
  auto added = core.change([&](Own& own) -> orvel_core::Result<Change<bool>, orvel_mesh::Error> {
    orvel_mesh::list::Server s{.id = id, .name = name, .kind = orvel_mesh::list::Kind::Portable, .key = key,
                               .added_by = own.id(), .added_ms = now_ms(), .facts = {}};
    if (auto r = own.list.add_server(*own.identity, s); !r) return orvel_core::Err(r.error());
    return Change<bool>{true, {}};
  });
  EXPECT_TRUE(added && *added);
  return id;
}

// What the core's list states of a server's addresses, as a peer's copy of
// the list would bring them; how the list signs facts is not at stake here.
inline void state_addresses(Core& core, const std::string& id, std::vector<std::string> addresses) {
  (void)core.change([&](Own& own) -> orvel_core::Result<Change<bool>, int> {
    for (auto& s : own.list.settled_servers)
      if (s.id == id) s.facts.addresses = addresses;
    return Change<bool>{true, {}};
  });
}

// A peer of that id and key outside any table, with a client pinned to
// the key.
inline std::shared_ptr<Peer> apart(const std::string& id, const orvel_mesh::identity::PublicKey& key,
                                   const orvel_mesh::identity::PublicKey& own_key = {}) {
  auto config = tls::caller(std::nullopt, tls::Expect(key));
  EXPECT_TRUE(config);
  return std::make_shared<Peer>(id, orvel_mesh::list::Kind::Portable, key, own_key, builder(*config).build());
}

inline orvel_mesh::identity::PublicKey key_of(const Core& core) {
  return core.with([](const Own& own) { return own.identity->public_key(); }).value_or(orvel_mesh::identity::PublicKey{});
}

}  // namespace orvel_server::mesh::peers::testing
