// The joining routes of the peer listener, until the joining code answers
// them: each says it cannot serve now. The pairing routes are in
// join/pair_peer_routes.cpp.

#include "orvel_server/http/helpers.hpp"
#include "orvel_server/mesh/peer_routes.hpp"

namespace orvel_server::mesh::routes {

// The joining code fills it.
boost::asio::awaitable<http::Answer> peer_preview(Served, http::Request, Proved) { co_return http::empty(503); }

// The joining code fills it.
boost::asio::awaitable<http::Answer> peer_join(Served, http::Request, Proved) { co_return http::empty(503); }

}  // namespace orvel_server::mesh::routes
