#include "orvel_server/agents/ask.hpp"

#include "orvel_server/hub/hub.hpp"

namespace orvel_server::agents {

boost::asio::awaitable<Asked> ask(const hub::Hub& hub, orvel_api::command::Command command) {
  hub::Asking asking;
  asking.principal = guard::Principal::local();
  asking.standing = [] { return true; };
  orvel_api::wire::ClientMessage message;
  message.id = 0;
  message.command = std::move(command);
  // A copy: the handles are shared, and command() is not const.
  hub::Hub copy = hub;
  co_return co_await copy.command(std::move(asking), std::move(message), 0);
}

}  // namespace orvel_server::agents
