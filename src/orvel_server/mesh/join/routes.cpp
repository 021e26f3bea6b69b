#include "orvel_server/mesh/join/routes.hpp"

#include "orvel_server/http/helpers.hpp"

namespace orvel_server::mesh::join {

// The joining code fills each of these; until then they answer 503 with an
// empty body. The pairing routes are in pair_routes.cpp.

Answered invite(Served, http::Request) { co_return http::empty(503); }
Answered join_preview(Served, http::Request) { co_return http::empty(503); }
Answered join_post(Served, http::Request) { co_return http::empty(503); }

}  // namespace orvel_server::mesh::join
