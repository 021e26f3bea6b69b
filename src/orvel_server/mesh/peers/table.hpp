#pragma once

// The other servers of the list as this server keeps in touch with them. For
// each, one `Peer`: its id, kind and key, an HTTPS client pinned to that key,
// what was last heard from it, a nudge that cuts its keep-in-touch wait short,
// and the handle of that task (keep.hpp), aborted when the peer leaves the
// table. Beside the peers, this server's own claims as the engine announced
// them, the claims it is letting go, and how far each peer has asked for each
// account's changes.
//
// Locks: `peers` may be held while a peer's own lock or `asked` is taken;
// `announced` and `letting_go` are never held together nor with `peers`; a
// peer's lock is never held while another is taken. No lock is held across a
// wait. Any thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "orvel_core/task/spawn.hpp"
#include "orvel_core/task/sync.hpp"
#include "orvel_core/task/wake.hpp"
#include "orvel_core/task/watch.hpp"
#include "orvel_engine/mesh/claim.hpp"
#include "orvel_engine/mesh/peers.hpp"
#include "orvel_mesh/identity.hpp"
#include "orvel_mesh/list/entries.hpp"
#include "orvel_server/mesh/peers/claims.hpp"
#include "orvel_server/mesh/peers/client.hpp"

namespace orvel_server::mesh {
class Core;
}

namespace orvel_server::mesh::peers {

using orvel_engine::mesh::Claim;
using Instant = orvel_core::task::Clock::time_point;
using Address = boost::asio::ip::tcp::endpoint;

// A peer is reachable while it was heard from less than this long ago and
// its last request did not end without an answer.
inline constexpr std::chrono::seconds kReachable{45};
// A claim being let go is told in place of the engine's for this long.
inline constexpr std::chrono::seconds kLettingGo{60};

// What was last heard from a peer.
struct Heard {
  std::vector<Claim> claims;   // the claims last accepted from it
  std::optional<Instant> at;   // the last word, on the steady clock
  std::optional<Address> addr; // where it last answered a request; dialled first
  std::uint64_t ms = 0;        // the last word on the wall clock; 0 until the first
  bool failed = false;         // the last request ended without an answer
};

class Peer {
 public:
  Peer(std::string id, orvel_mesh::list::Kind kind, orvel_mesh::identity::PublicKey key,
       orvel_mesh::identity::PublicKey own_key, Client client);

  const std::string& id() const { return id_; }
  orvel_mesh::list::Kind kind() const { return kind_; }
  const orvel_mesh::identity::PublicKey& key() const { return key_; }
  const orvel_mesh::identity::PublicKey& own_key() const { return own_key_; }
  const Client& client() const { return client_; }
  orvel_core::task::Notify& nudge() { return nudge_; }

  // A word arrived from the peer: heard now, no longer failed.
  void mark();
  // Its last request ended without an answer.
  void failed();
  // Where it answered.
  void answered_at(std::optional<Address> addr);
  // Heard from less than 45 s before `now` and not failed.
  bool reachable(Instant now = orvel_core::task::Clock::now()) const;
  // A copy of what was heard.
  Heard heard() const;
  // Replaces the claims last accepted from it, and marks it heard.
  void told(std::vector<Claim> claims);

 private:
  std::string id_;
  orvel_mesh::list::Kind kind_;
  orvel_mesh::identity::PublicKey key_;
  orvel_mesh::identity::PublicKey own_key_;
  Client client_;
  mutable std::mutex mutex_;
  Heard heard_;
  orvel_core::task::Notify nudge_;
};

// One peer for the mesh view.
struct Seen {
  std::optional<std::uint64_t> last_ms;  // present once it was heard from
  bool reachable = false;
};

// A peer as it was when a server was being removed: its last answering
// address, and the peer, whose client stays usable after it left the table.
struct LastWord {
  std::optional<Address> addr;
  std::shared_ptr<Peer> peer;
};

class Table {
 public:
  Table();
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Brings the peers and `asked` in line with the list: peers whose key or
  // this server's own key changed are made afresh, missing ones are made
  // with their client and keep-in-touch task, the others dropped (which
  // aborts their tasks). Nothing changes while the mesh is off.
  void reconcile(Core& core);
  std::shared_ptr<Peer> get(const std::string& server) const;
  // Every peer, in id order.
  std::vector<std::shared_ptr<Peer>> all() const;
  // The claims this server tells its peers: the engine's, with an announced
  // release or a recent letting-go claim in the place of the engine's claim
  // for the same account; every announced claim when the engine has none.
  std::vector<Claim> own_claims(const Core& core) const;
  // The same at `now` on the steady clock, which decides which letting-go
  // claims are still told (and drops the others).
  std::vector<Claim> own_claims(const Core& core, Instant now) const;
  // Stores what a peer told when it is in the table, and marks it heard.
  void claims_from(const std::string& server, std::vector<Claim> claims);
  // The engine announced one of this server's claims; whether the peers
  // should be nudged (the account had none, or it changed but for `seq`).
  bool announce(Claim claim);
  // A peer asked for an account's changes after `after`.
  void asked_past(const std::string& server, const std::string& account, std::uint64_t after);
  // Records release claims as letting go at `at`, replacing earlier ones of
  // their accounts; claims that are no releases are passed over. Whether
  // any was recorded.
  bool letting_go(const std::vector<Claim>& claims, Instant at);
  // How far a peer asked for an account's changes, if it did.
  std::optional<std::uint64_t> asked(const std::string& server, const std::string& account) const;
  // Advances whenever `asked` changes.
  orvel_core::task::WatchReceiver<std::uint64_t> asked_moved() const { return asked_tx_.subscribe(); }
  std::map<std::string, Seen> seen() const;
  // The engine's roster of the other servers, in id order.
  std::vector<orvel_engine::mesh::PeerSeen> roster() const;
  // The computer woke: the letting-go claims and the announced releases go.
  void woke();
  // Every peer goes, and its task is aborted.
  void clear();
  std::optional<LastWord> last_word(const std::string& server) const;
  void nudge_all();
  // Records the release claims among `claims` as letting go, tells the
  // reachable peers at once and waits while a member follower has asked
  // for one of those accounts but not yet up to its final seq. Callers bound
  // it in time.
  boost::asio::awaitable<void> let_go(std::shared_ptr<Core> core, std::vector<Claim> claims);
  // At stop: every lead still held becomes a release told to the reachable
  // peers, each call taking at most `call_limit`. Callers bound it in time.
  boost::asio::awaitable<void> goodbye(std::shared_ptr<Core> core,
                                       std::chrono::milliseconds call_limit = kClaimTime);

 private:
  struct Entry {
    std::shared_ptr<Peer> peer;
    orvel_core::task::JoinHandle<void> task;  // aborted when the entry goes
    Entry(std::shared_ptr<Peer> p, orvel_core::task::JoinHandle<void> t);
    Entry(Entry&&) noexcept;
    Entry& operator=(Entry&&) noexcept;
    ~Entry();
  };

  mutable std::mutex peers_mutex_;
  std::map<std::string, Entry> peers_;
  mutable std::mutex announced_mutex_;
  std::map<std::string, Claim> announced_;
  // Expired entries are dropped while the claims are assembled.
  mutable std::mutex letting_go_mutex_;
  mutable std::map<std::string, std::pair<Claim, Instant>> letting_go_;
  mutable std::mutex asked_mutex_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> asked_;
  orvel_core::task::WatchSender<std::uint64_t> asked_tx_;
};

}  // namespace orvel_server::mesh::peers
