#pragma once

// The routes by which a device signs in with its mesh device key: a device
// signed in with a token registers its key, which this server adds to the
// list and vouches for; a device of the list asks for a challenge, signs a
// proof that binds it to this server and the Host it called, and trades the
// signature for a session. Each reads its own JSON body (at most 8192 bytes
// within 10 seconds) and makes its own checks; every failed proof is
// answered after the sign-in back-off. The nonces come from the service's
// one challenge store (challenges.hpp).
//
//   POST /api/devices/key      device_key   a device signed in with a token
//   POST /auth/key/challenge   challenge    anyone; answers devices of the list
//   POST /auth/key/session     session      anyone holding a device key of the list

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/mesh_keys.hpp"
#include "orvel_core/result.hpp"
#include "orvel_server/http/message.hpp"
#include "orvel_server/http/served.hpp"

namespace orvel_server::auth {
struct Session;
}
namespace orvel_server::mesh {
enum class DeviceRefusal : std::uint8_t;
}

namespace orvel_server::mesh::join {

inline constexpr std::uint64_t kChallengeLife = 60;  // seconds, as the challenge answer says
inline constexpr std::size_t kLongestNonce = 64;

// The answer to an outcome of adding a device key to the list: 409 "off",
// 409 "key" or 429 "many" for the refusals, 204 with an empty body when the
// key was added or this server already vouches for it.
http::Answer added(const orvel_core::Result<void, DeviceRefusal>& outcome);

// The checks of a session request, in order: a device of the list, a nonce
// and a signature of the right form, this server's id, a Host of visible
// text, a good nonce, the proof's signature under the device's key, the
// nonce spent, this server still vouching, a session issued and the device
// still in the list. The session, or the status to answer: 401 for a failed
// check or a refused issue, 409 when this server cannot vouch (the nonce is
// spent all the same), 500 when the session could not be saved.
orvel_core::Result<auth::Session, unsigned> key_session(const http::Served& served, const http::Headers& headers,
                                                        const orvel_api::mesh::KeySessionRequest& asked);

boost::asio::awaitable<http::Answer> device_key(std::shared_ptr<const http::Served> served, http::Request request);
boost::asio::awaitable<http::Answer> challenge(std::shared_ptr<const http::Served> served, http::Request request);
boost::asio::awaitable<http::Answer> session(std::shared_ptr<const http::Served> served, http::Request request);

}  // namespace orvel_server::mesh::join
