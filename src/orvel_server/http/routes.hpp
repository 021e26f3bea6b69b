#pragma once

// The service's own routes beside the front door's sign-in pages:
//   GET  /api/health        health   anyone
//   GET  /api/info          info     any admitted caller
//   POST /api/command       command  any admitted caller: one engine command, one answer
//   POST /api/service/stop  stop     the local application

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/command/command.hpp"
#include "orvel_api/wire.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_core/json/error.hpp"
#include "orvel_server/hub/control.hpp"
#include "orvel_server/http/message.hpp"
#include "orvel_server/http/served.hpp"

namespace orvel_server::guard {
class Guard;
}

namespace orvel_server::http {

boost::asio::awaitable<Answer> health(std::shared_ptr<const Served> served, Request request);
boost::asio::awaitable<Answer> info(std::shared_ptr<const Served> served, Request request);
boost::asio::awaitable<Answer> command(std::shared_ptr<const Served> served, Request request);
boost::asio::awaitable<Answer> stop(std::shared_ptr<const Served> served, Request request);

inline constexpr std::size_t kCommandBody = 33554432;

// The body of POST /api/command: one engine command and, as in a WebSocket
// client frame, the optional `at` and `key`. Other members are skipped.
struct CommandRequest {
  orvel_api::command::Command command;
  std::optional<std::string> at;
  std::optional<std::string> key;
};
ORVEL_RECORD(CommandRequest, command, at, key)

// The body as a CommandRequest, or why it is none; a string that is not
// UTF-8 is refused.
orvel_core::Result<CommandRequest, orvel_core::json::Error> read_command_request(std::string_view body);

// The body of POST /api/command as the hub's client message (id 0); none
// when it is not a command request.
std::optional<orvel_api::wire::ClientMessage> command_request(std::string_view body);

// The identifier of a WebSocket frame that does not read as a whole client
// message, so that the socket can still answer it.
// Read with orvel_api::wire::frame_id.
using FrameId = orvel_api::wire::FrameId;

// The hub's record of who asks: the principal, and a check that the standing
// still holds.
hub::Asking asking(std::shared_ptr<guard::Guard> guard, guard::Standing standing);

}  // namespace orvel_server::http
