#pragma once

// What a peer task of the role code brings back to the owner, as the value of
// a finished Done::Mesh job. Each kind carries what its handler needs; all
// texts are owned copies.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_core/result.hpp"
#include "orvel_engine/mesh/peers.hpp"
#include "orvel_engine/worker/mesh/roles.hpp"

namespace orvel_engine::worker::roles {

struct Came {
  // A read through the lead: the bytes of the lead's answer are not used, the
  // part arrives with the replication pages.
  struct Read {
    follow::OpeningKey key;
    orvel_core::Result<std::vector<std::uint8_t>, mesh::PeerError> result;
  };
  // A held send relayed to the account's lead: the lead's answer or why the
  // call failed.
  struct Relay {
    std::int64_t submission = 0;
    orvel_core::Result<orvel_store::repl::RelayAck, mesh::PeerError> result;
  };

  // ---- write jobs handed to the lead ----
  // A hand-off's answer: the jobs still concerned (the whole batch, or the
  // one job handed alone that failed, or none), the numbers the lead took
  // over or why the call failed, and the term they were handed under.
  struct Hand {
    std::string account;
    std::string lead;
    std::vector<orvel_store::repl::HandedJob> jobs;
    orvel_core::Result<std::vector<std::int64_t>, mesh::PeerError> outcome;
    std::uint64_t term = 0;
  };

  // ---- reachability and peer probes ----
  // Whether the account's provider answered from this server.
  struct Reach {
    std::string account;
    std::uint64_t ticket = 0;
    bool reached = false;
  };
  // The lead another server named for the account (term 0 with none).
  struct Probe {
    std::string account;
    std::optional<std::string> lead;
    std::uint64_t term = 0;
  };

  using Variant = std::variant<Read, Relay, Hand, Reach, Probe>;
  Variant v;

  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  Came(A&& a) : v(std::forward<A>(a)) {}
};

}  // namespace orvel_engine::worker::roles
