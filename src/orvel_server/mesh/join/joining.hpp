#pragma once

// The joining side: this computer holds an invitation link of another of the
// person's computers and becomes a member of its mesh. The preview asks the
// inviting computer for its accounts and answers the plan of what joining
// would do with the accounts of both, changing nothing; the join asks again,
// asks to be admitted, takes the signed list it is answered with as its own
// in one change of the core, gives up the accounts the person chose to take
// from the other computer, and answers the new mesh view.
//
// The inviting computer is called at the addresses its link names, over TLS
// pinned to the key the link carries, each request within 8 s. A join holds
// the core's joining lock from start to end, so that no invitation is issued
// and no second join runs meanwhile; the state lock is taken only for short
// steps. Any task of the service's runtime.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/mesh.hpp"
#include "orvel_api/mesh_keys.hpp"
#include "orvel_api/mesh_pairing.hpp"
#include "orvel_core/result.hpp"
#include "orvel_mesh/invite.hpp"
#include "orvel_mesh/list/records.hpp"
#include "orvel_server/http/message.hpp"
#include "orvel_server/mesh/join/messages.hpp"
#include "orvel_server/mesh/join/refusal.hpp"
#include "orvel_server/mesh/state.hpp"

namespace orvel_server::http {
struct Served;
}
namespace orvel_server::mesh {
class Core;
}
namespace orvel_server::mesh::tls {
class Own;
}

namespace orvel_server::mesh::join {

using orvel_mesh::invite::Invite;

inline constexpr std::size_t kAddressesTried = 8;
inline constexpr std::chrono::seconds kAskLimit{8};
inline constexpr std::uint64_t kLongestAnswer = 262'144;

// The invitation of a link of at most 4096 bytes (white space around it
// allowed): "wrong" 400 when it does not read, "expired" 410 when the clock
// (milliseconds since the epoch) is past its expiry second.
orvel_core::Result<Invite, Refusal> decode(std::string_view text, std::int64_t at_ms = now_ms());

// The addresses of an invitation that are called, in order: of its first
// eight texts, those naming an IPv4 address of the tailnet or a private
// network with a port of 1024 or above, as "address:port".
std::vector<std::string> callable(const Invite& invite);

// What the inviting computer answered.
struct Heard {
  std::uint16_t status = 0;
  std::string body;

  // The refusal a non-200 answer stands for: "removed" 403, "used",
  // "expired" or "wrong" 410 (by the word of a 410), "answer" 502 for any
  // other status.
  static Refusal refusal(std::uint16_t status, std::string_view body);
};

// POSTs `body` (JSON) to `path` of the inviting computer: at each callable
// address in turn while the connection cannot be set up; "unreachable" 502
// when none answers or an exchange breaks off, "key" 500 when the client
// cannot be made, "answer" 502 for a body over 262144 bytes. `own` is
// presented as the client certificate when given.
boost::asio::awaitable<orvel_core::Result<Heard, Refusal>> ask(std::shared_ptr<const tls::Own> own, Invite invite,
                                                               std::string path, std::string body);

// The inviting computer's accounts, each within the limits and its name
// cleaned; its refusal otherwise.
boost::asio::awaitable<orvel_core::Result<std::vector<Account>, Refusal>> look(std::shared_ptr<Core> core,
                                                                               Invite invite);

// The bytes of the signed list the inviting computer admits this one with.
boost::asio::awaitable<orvel_core::Result<std::string, Refusal>> enter(std::shared_ptr<Core> core, Invite invite);

// The inviting computer as the preview shows it, from the invitation alone.
orvel_api::mesh::ServerView server_view(const Invite& invite);

// Takes the list the inviting computer answered as this computer's own, in
// one change of the core: "off" 409, "answer" 502 when it is not that
// mesh's list naming both computers by their keys or this computer is not
// alone, "not_saved" 500 when mesh.json could not be written (the previous
// list is put back).
std::optional<Refusal> take(Core& core, const Invite& invite, orvel_mesh::list::List list);

// The two procedures behind the app's routes; `served` holds the core.
boost::asio::awaitable<orvel_core::Result<orvel_api::mesh::JoinPreview, Refusal>> preview(
    std::shared_ptr<const http::Served> served, orvel_api::mesh::JoinRequest request);
boost::asio::awaitable<orvel_core::Result<orvel_api::mesh::MeshView, Refusal>> join(
    std::shared_ptr<const http::Served> served, orvel_api::mesh::JoinRequest request);

// POST /api/mesh/join/preview and POST /api/mesh/join: for the local
// application only, the body a JoinRequest. 200 with the preview or the new
// mesh view; the refusal's status and {"error": word} otherwise.
boost::asio::awaitable<http::Answer> join_preview(std::shared_ptr<const http::Served> served, http::Request request);
boost::asio::awaitable<http::Answer> join_post(std::shared_ptr<const http::Served> served, http::Request request);

}  // namespace orvel_server::mesh::join
