#pragma once

// The inviting side of a join. A computer holding one of this computer's
// invitation links previews the join (which accounts this computer holds)
// and then asks to be admitted: its code is checked and used up, it is
// signed into this computer's list under the key its TLS certificate proved,
// and it is given the whole signed list. Also here: whether this computer
// may join the mesh of an invitation at all, and the reader of a JSON
// request body that the mesh's routes share.
//
// None of these holds a lock across a wait; the state lock and the
// invitations' lock are taken only for short steps. Any task.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/json/json.hpp"
#include "orvel_core/result.hpp"
#include "orvel_mesh/identity.hpp"
#include "orvel_mesh/invite.hpp"
#include "orvel_server/http/admission.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_server/mesh/join/messages.hpp"
#include "orvel_server/mesh/join/refusal.hpp"

namespace orvel_server::mesh {
class Core;
}

namespace orvel_server::mesh::join {

class Invites;

// The accounts this computer shows to joining computers.
std::vector<Account> invited_accounts(const Invites& invites);

// Admits the computer that proved `key` and asks as `asked`: the written
// signed list, which now lists it; or "removed" 403, "wrong", "used" or
// "expired" 410, "off" 409 or "identity" 400. The code is used up once
// the asking computer's identity has been found consistent, so a refusal
// from the list itself leaves it used.
orvel_core::Result<std::string, Refusal> admit(Core& core, const JoinAsked& asked,
                                               const orvel_mesh::identity::PublicKey& key);

// Whether this computer may join the mesh of `invite`: "unsupported",
// "copied" or "no_machine" while the mesh is off for that reason; "already"
// for its own mesh or a server it lists; "in_another" when it is not alone.
// A computer marked removed may.
std::optional<Refusal> may_join(const Core& core, const orvel_mesh::invite::Invite& invite);

}  // namespace orvel_server::mesh::join

namespace orvel_server::mesh::routes {

// The joining routes of the peer listener are declared with the others in
// peer_routes.hpp and answered in admit.cpp:
//   POST /mesh/v1/join/preview  200 with this computer's invited accounts
//   POST /mesh/v1/join          200 with the signed list (octet-stream); 401
//                               {"error": "key"} without a proved key
// Refusals of the code or the admission are answered after the guard's wait
// on failed attempts; unreadable bodies at once, 400 and empty.

inline constexpr std::chrono::seconds kBodyTime{10};
inline constexpr std::size_t kBodyLimit = 8192;

// A JSON request body read within 10 s and up to 8192 bytes as `Record`, or
// the answer instead: 408, 413 or 400 when it cannot be read, 400 when it
// is not the record; each with an empty body.
template <class Record>
boost::asio::awaitable<std::variant<Record, http::Answer>> sent(http::Body& body) {
  auto bytes = co_await http::read(kBodyTime, body, kBodyLimit);
  if (auto* refusal = std::get_if<http::Answer>(&bytes)) co_return std::move(*refusal);
  auto record = orvel_core::json::from_bytes<Record>(std::get<std::string>(bytes));
  if (!record) co_return http::empty(400);
  co_return std::move(*record);
}

}  // namespace orvel_server::mesh::routes
