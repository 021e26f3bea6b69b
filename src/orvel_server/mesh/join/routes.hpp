#pragma once

// The application's routes for bringing computers into the mesh: asking for
// an invitation, previewing and joining another mesh, the offer and look
// windows of pairing, connecting to an offer found, and answering a pairing.
// Each handler admits the local application alone and reads its own body.
//
//   POST   /api/mesh/invite                 invite
//   POST   /api/mesh/join/preview           join_preview
//   POST   /api/mesh/join                   join_post
//   PUT    /api/mesh/offering               offering
//   PUT    /api/mesh/offer                  offer
//   GET    /api/mesh/offers                 offers
//   POST   /api/mesh/offers/{id}/connect    connect
//   GET    /api/mesh/pairings/{id}          pairing_get
//   POST   /api/mesh/pairings/{id}          pairing_post
//   DELETE /api/mesh/pairings/{id}          pairing_delete

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orvel_server/http/message.hpp"
#include "orvel_server/http/served.hpp"

namespace orvel_server::mesh::join {

using Served = std::shared_ptr<const http::Served>;
using Answered = boost::asio::awaitable<http::Answer>;

Answered invite(Served served, http::Request request);
Answered join_preview(Served served, http::Request request);
Answered join_post(Served served, http::Request request);
Answered offering(Served served, http::Request request);
Answered offer(Served served, http::Request request);
Answered offers(Served served, http::Request request);
Answered connect(Served served, http::Request request, std::string id);
Answered pairing_get(Served served, http::Request request, std::string id);
Answered pairing_post(Served served, http::Request request, std::string id);
Answered pairing_delete(Served served, http::Request request, std::string id);

}  // namespace orvel_server::mesh::join
