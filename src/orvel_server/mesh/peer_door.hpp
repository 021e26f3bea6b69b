#pragma once

// The router of the peer listener. Every request of a peer connection comes
// here with what its connection proved: the mesh's own routes under
// "/mesh/v1/" for servers and pairing computers, and, while this computer
// is not alone, the application's "/api/" routes for paired devices with a
// bearer token and the two device-key routes; anything else is answered 404.
// Built once per start of the listener; shared by all its connections.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_server/http/message.hpp"
#include "orvel_server/http/served.hpp"
#include "orvel_server/mesh/listener.hpp"

namespace orvel_server::mesh::routes {

using PeerRouter = std::function<boost::asio::awaitable<http::Answer>(http::Request, listener::Proved)>;

// A route of the mesh router: matched by method and path exactly, "{id}"
// standing for one path segment, which the handler gets (empty otherwise).
using MeshHandler = std::function<boost::asio::awaitable<http::Answer>(
    std::shared_ptr<const http::Served>, http::Request, listener::Proved, std::string)>;
struct MeshRoute {
  std::string method;
  std::string pattern;
  MeshHandler handler;
};

// Every route of the mesh router.
std::vector<MeshRoute> mesh_routes();

// The peer router over the service state, with the application's router of
// the same state.
PeerRouter listener(std::shared_ptr<const http::Served> served);

// One request: the connection's place (500 without one), the Host it names
// (421 unless it is an address and port this listener is bound at), then the
// router its path leads to; a handler's unexpected failure is answered 500;
// every answer is finished as the service finishes its own.
boost::asio::awaitable<http::Answer> dispatch(std::shared_ptr<const http::Served> served, const http::Handler& app,
                                              const std::vector<MeshRoute>& mesh, http::Request request,
                                              listener::Proved proved);

// Exactly one "authorization" header of visible text starting with
// "bearer " in any case, and no "cookie" header.
bool bearer(const http::Headers& headers);

}  // namespace orvel_server::mesh::routes
