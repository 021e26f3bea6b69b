#pragma once

// What a peer task of the role code brings back to the owner, as the value of
// a finished Done::Mesh job. Each kind carries what its handler needs; all
// texts are owned copies.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"
#include "orvel_engine/mesh/handle.hpp"
#include "orvel_engine/mesh/peers.hpp"
#include "orvel_engine/worker/mail/attachments.hpp"
#include "orvel_engine/worker/mesh/roles.hpp"

namespace orvel_engine::worker::roles {

struct Came {
  // A page request to the account's lead: the page or why the call failed,
  // with the ticket and the position it asked from.
  struct Page {
    std::string account;
    std::string lead;
    orvel_core::Result<orvel_store::repl::Page, mesh::PeerError> result;
    std::uint64_t ticket = 0;
    std::uint64_t after = 0;
  };
  // A read through the lead: the bytes of the lead's answer are not used, the
  // part arrives with the replication pages.
  struct Read {
    follow::OpeningKey key;
    orvel_core::Result<std::vector<std::uint8_t>, mesh::PeerError> result;
  };
  // An attachment asked of the lead for a save here: its bytes or why the
  // call failed, with what the save needs to go on.
  struct File {
    orvel_api::list::Key key;
    std::string message;
    std::string part;
    std::optional<attach::Target> target;
    orvel_core::Result<std::vector<std::uint8_t>, mesh::PeerError> result;
    std::uint64_t request = 0;
  };
  // A held send relayed to the account's lead: the lead's answer or why the
  // call failed.
  struct Relay {
    std::int64_t submission = 0;
    orvel_core::Result<orvel_store::repl::RelayAck, mesh::PeerError> result;
  };
  // Where a follower's part request is answered; shared, so that a result
  // can be copied as every finished job can.
  using PartReply = std::shared_ptr<mesh::Reply<std::vector<std::uint8_t>>>;
  // A follower's part saved as a file here: the file, or why not.
  struct Saved {
    orvel_core::Result<std::filesystem::path, orvel_api::fault::Fault> outcome;
    PartReply reply;
  };
  // A follower's part fetched from the provider here, or why not.
  struct Fetched {
    orvel_core::Result<void, orvel_api::fault::Fault> outcome;
    std::string account;
    std::string message;
    std::string part;
    PartReply reply;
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

  using Variant = std::variant<Page, Read, File, Relay, Saved, Fetched, Hand, Reach, Probe>;
  Variant v;

  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  Came(A&& a) : v(std::forward<A>(a)) {}
};

}  // namespace orvel_engine::worker::roles
