#pragma once

// The asking side of a pairing: connecting to an offer this computer found.
// It commits to a nonce over TLS pinned to the key the offer was found
// with, learns the offering computer's pairing id and nonce, reveals its
// own, registers the pairing with the six digits both screens show, and
// leaves a task waiting for the offering computer's verdict. Runs on the
// service's task runtime.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "orvel_api/mesh_pairing.hpp"
#include "orvel_core/result.hpp"
#include "orvel_server/mesh/join/refusal.hpp"

namespace orvel_server::mesh {
class Core;
namespace peers {
class Client;
}
}  // namespace orvel_server::mesh

namespace orvel_server::mesh::join {

// "https://", the address (an IPv6 one in brackets), its port, the path.
std::string url(const boost::asio::ip::tcp::endpoint& at, std::string_view path);

// A new outgoing pairing with the found offer, as the app sees it; or why
// not: the mesh not usable (its word, 409), "busy" 503, "expired" 404 (no
// such offer now), "off" 409, "key" or "random" 500, or what the offering
// computer's answers came to (`post`), or "answer" 502 for a reply that
// does not check.
boost::asio::awaitable<orvel_core::Result<orvel_api::mesh::Pairing, Refusal>> connect(std::shared_ptr<Core> core,
                                                                                      std::string offer_id);

// POST of a JSON body to the offering computer within 8 s: the answer's
// body for 200 and 204 (at most 262144 bytes), else "unreachable" 502 (no
// answer at all), "declined" 409 (it answered 503), "already" 409 (409),
// "expired" 404 (404) or "answer" 502 (anything else, or a body that could
// not be read).
boost::asio::awaitable<orvel_core::Result<std::string, Refusal>> post(const peers::Client& client,
                                                                      boost::asio::ip::tcp::endpoint at,
                                                                      std::string path, std::string json);

}  // namespace orvel_server::mesh::join
