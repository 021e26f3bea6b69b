#pragma once

// The application's mesh routes on the local service, and the two account
// checks that the link between servers makes before it serves an account to
// another computer. The handlers keep nothing between requests: everything
// goes through the core, whose changes are saved before they are answered.
//
//   GET    /api/mesh                        mesh             any admitted caller
//   DELETE /api/mesh/servers/{id}           server_delete    the local application
//   GET    /api/mesh/reach                  reach_get        the local application
//   PUT    /api/mesh/reach                  reach_put        the local application
//   PUT    /api/mesh/name                   name_put         the local application
//   PUT    /api/mesh/accounts/{id}/prefer   prefer           the local application
//
// Invitations, joining, pairing and device keys have routes of their own in
// the same table (join/routes.hpp, join/keys.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/json/describe.hpp"
#include "orvel_server/http/message.hpp"
#include "orvel_server/http/router.hpp"
#include "orvel_server/http/served.hpp"
#include "orvel_server/mesh/state.hpp"

namespace orvel_server::mesh {
class Core;
}

namespace orvel_server::mesh::routes {

// The refusal of `leads`, with the lead and term this computer knows of.
struct NotLead {
  std::string error = "not_lead";
  std::optional<std::string> lead;
  std::uint64_t term = 0;
  bool operator==(const NotLead&) const = default;
};
ORVEL_RECORD(NotLead, error, lead, term)

// Every mesh route of the local service, in the order they are tried.
std::vector<http::Route> api();

// The service's whole table: its own routes, then the mesh's, then the
// agents'. The loopback door and the peer listener both serve it.
std::vector<http::Route> service();

// The word of a refusal while the mesh is off: the reason's, "off" without one.
std::string_view off_word(std::optional<OffReason> reason);

// The ids of the accounts the engine knows through the mesh (its view and its
// claims), ascending, each once; none without the engine.
std::vector<std::string> known(const Core& core);
// Nothing when this computer's engine leads the account; otherwise the
// answer to send: 503 without the engine, else 409 with `NotLead`.
std::optional<http::Answer> leads(const Core& core, std::string_view account);

using Served = std::shared_ptr<const http::Served>;
using Answered = boost::asio::awaitable<http::Answer>;

Answered mesh(Served served, http::Request request);
Answered reach_get(Served served, http::Request request);
Answered reach_put(Served served, http::Request request);
Answered name_put(Served served, http::Request request);
Answered server_delete(Served served, http::Request request, std::string id);
Answered prefer(Served served, http::Request request, std::string id);

}  // namespace orvel_server::mesh::routes
