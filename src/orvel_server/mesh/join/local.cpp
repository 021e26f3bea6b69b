#include "orvel_server/mesh/join/local.hpp"

#include <utility>

#include "orvel_server/agents/ask.hpp"
#include "orvel_server/http/served.hpp"

namespace orvel_server::mesh::join {

boost::asio::awaitable<Local> local(const http::Served& served, orvel_api::command::Command command) {
  if (!served.hub) co_return orvel_core::Err(orvel_api::fault::Fault(orvel_api::fault::Fault::Closed{}));
  co_return co_await agents::ask(*served.hub, std::move(command));
}

}  // namespace orvel_server::mesh::join
