#pragma once

// The other servers of the list as this computer keeps in touch with them:
// for each, the last word heard from it and the address it came from. The
// keep-in-touch tasks, the claims handed over when leaving and the goodbye
// belong to the peer link between servers, which is not built yet: until
// then the table follows the list's servers and holds what it is told, and
// the calls that would reach the peers have nothing to send. Any thread.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "orvel_engine/mesh/claim.hpp"
#include "orvel_mesh/identity.hpp"
#include "orvel_mesh/list/entries.hpp"

namespace orvel_server::mesh {
class Core;
}

namespace orvel_server::mesh::peers {

// When a peer was last heard from, and whether it can be reached now.
struct Seen {
  std::optional<std::int64_t> at_ms;
  bool reachable = false;
};

// What is known of how to reach a peer: its last address and the key its
// connections are pinned to.
struct LastWord {
  std::optional<boost::asio::ip::tcp::endpoint> address;
  orvel_mesh::identity::PublicKey key;
};

class Table {
 public:
  // Follows the list's other servers: new ones are added, those gone are
  // dropped.
  void reconcile(Core& core);
  void nudge_all() {}
  void woke() {}
  std::map<std::string, Seen> seen() const;
  std::optional<LastWord> last_word(const std::string& server) const;
  // Records where a peer was heard from (the peer link calls it).
  void heard(const std::string& server, boost::asio::ip::tcp::endpoint from, std::int64_t at_ms);
  // Records that a peer was just heard from, on a connection of its own.
  void mark(const std::string& server, std::int64_t at_ms);
  boost::asio::awaitable<void> let_go(std::vector<orvel_engine::mesh::Claim> claims);
  boost::asio::awaitable<void> goodbye();

 private:
  struct Peer {
    orvel_mesh::identity::PublicKey key;
    orvel_mesh::list::Kind kind = orvel_mesh::list::Kind::Desktop;
    std::optional<boost::asio::ip::tcp::endpoint> address;
    std::optional<std::int64_t> heard_ms;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Peer> peers_;
  std::vector<orvel_engine::mesh::Claim> let_go_;
};

}  // namespace orvel_server::mesh::peers
