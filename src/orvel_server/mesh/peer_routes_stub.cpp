// The pairing routes of the peer listener, until the pairing code answers
// them: each says it cannot serve now. The joining routes are answered in
// join/admit.cpp.

#include "orvel_server/http/helpers.hpp"
#include "orvel_server/mesh/peer_routes.hpp"

namespace orvel_server::mesh::routes {

// The joining code fills it.
boost::asio::awaitable<http::Answer> peer_offer(Served, http::Request, Proved) { co_return http::empty(503); }

// The joining code fills it.
boost::asio::awaitable<http::Answer> peer_pair(Served, http::Request, Proved) { co_return http::empty(503); }

// The joining code fills it.
boost::asio::awaitable<http::Answer> peer_pair_open(Served, http::Request, Proved, std::string) {
  co_return http::empty(503);
}

// The joining code fills it.
boost::asio::awaitable<http::Answer> peer_pair_end(Served, http::Request, Proved, std::string) {
  co_return http::empty(503);
}

// The joining code fills it.
boost::asio::awaitable<http::Answer> peer_pair_back(Served, http::Request, Proved, std::string) {
  co_return http::empty(503);
}

}  // namespace orvel_server::mesh::routes
