#pragma once

// The invitations this computer issues to let another of the person's
// computers into its mesh: the table of one-time codes behind the links, and
// the accounts shown to joining computers, both in memory only (a restart
// forgets every code). A code lives 300 s on the monotonic clock and is used
// once; a code may be bound to one computer's key. The table keeps at most
// 16 codes, and forgets those 1800 s old when the next is issued, so that a
// stale code still answers "expired" for a while rather than "wrong".
//
// The codes and the accounts each have their own lock, held only for one
// scan or edit and never together with another lock. Any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/mesh_pairing.hpp"
#include "orvel_mesh/identity.hpp"
#include "orvel_server/http/message.hpp"
#include "orvel_server/mesh/join/messages.hpp"
#include "orvel_server/mesh/join/refusal.hpp"

namespace orvel_server::http {
struct Served;
}
namespace orvel_server::mesh {
class Core;
}

namespace orvel_server::mesh::join {

using orvel_mesh::identity::PublicKey;

inline constexpr std::chrono::seconds kCodeLife{300};
inline constexpr std::chrono::seconds kCodeKept{1800};
inline constexpr std::size_t kCodesKept = 16;
inline constexpr std::size_t kLongestLink = 4096;

// One issued code.
struct Live {
  std::string code;  // 16 random bytes, unpadded base64url: 22 characters
  std::chrono::steady_clock::time_point issued;
  std::optional<PublicKey> bound;  // only the computer proving this key may use it
  bool used = false;
};

class Invites {
 public:
  using Clock = std::chrono::steady_clock;

  // A new code, or none when the random source fails (nothing changes).
  std::optional<std::string> issue(std::optional<PublicKey> bound, Clock::time_point now = Clock::now());
  // Whether a caller proving `key` may use the code now: "wrong", "used" or
  // "expired", 410, when not. Changes nothing.
  std::optional<Refusal> check(std::string_view code, const std::optional<PublicKey>& key,
                               Clock::time_point now = Clock::now()) const;
  // `check`, and the code is used up when it passes.
  std::optional<Refusal> redeem(std::string_view code, const PublicKey& key, Clock::time_point now = Clock::now());
  void forget(std::string_view code);
  // Whether an unused code younger than its life exists, bound or not.
  bool live(Clock::time_point now = Clock::now()) const;

  // The accounts shown to joining computers: this computer's as they were
  // when the latest invitation was issued.
  void set_accounts(std::vector<Account> accounts);
  std::vector<Account> accounts() const;

 private:
  // The refusal of the code, or none with `at` the entry's place; under
  // the lock.
  std::optional<Refusal> judge(std::size_t& at, std::string_view code, const std::optional<PublicKey>& key,
                               Clock::time_point now) const;

  mutable std::mutex entries_mutex_;
  std::deque<Live> entries_;  // oldest first
  mutable std::mutex accounts_mutex_;
  std::vector<Account> accounts_;
};

// A new invitation link of this computer's mesh, bound to `bound` when
// given, with its life in seconds (always 300); or the refusal: the mesh not
// ready (its off word, 409), "random" 500, "not_reachable" 409 (the peer
// listener has no address after a short wait; the code is forgotten), or
// "invite" 500 (the link cannot be made). Issued under the joining lock, so
// never while this computer joins another mesh.
boost::asio::awaitable<orvel_core::Result<orvel_api::mesh::Invited, Refusal>> invite(
    std::shared_ptr<Core> core, std::shared_ptr<const http::Served> served, std::optional<PublicKey> bound);

// POST /api/mesh/invite: for the local application only; no body. 200
// {"invite": link, "expires_in": 300}, or the refusal's status and
// {"error": word}.
boost::asio::awaitable<http::Answer> invite(std::shared_ptr<const http::Served> served, http::Request request);

}  // namespace orvel_server::mesh::join
