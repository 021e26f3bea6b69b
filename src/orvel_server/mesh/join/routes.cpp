#include "orvel_server/mesh/join/routes.hpp"

#include "orvel_server/http/helpers.hpp"

namespace orvel_server::mesh::join {

// The pairing code fills each of these; until then they answer 503 with an
// empty body. Inviting and joining are answered by invites.cpp and
// joining.cpp.

Answered offering(Served, http::Request) { co_return http::empty(503); }
Answered offer(Served, http::Request) { co_return http::empty(503); }
Answered offers(Served, http::Request) { co_return http::empty(503); }
Answered connect(Served, http::Request, std::string) { co_return http::empty(503); }
Answered pairing_get(Served, http::Request, std::string) { co_return http::empty(503); }
Answered pairing_post(Served, http::Request, std::string) { co_return http::empty(503); }
Answered pairing_delete(Served, http::Request, std::string) { co_return http::empty(503); }

}  // namespace orvel_server::mesh::join
