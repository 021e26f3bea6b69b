#include "orvel_server/agents/compose.hpp"

#include "orvel_server/agents/ask.hpp"
#include "orvel_server/agents/call.hpp"
#include "orvel_server/http/served.hpp"
#include "orvel_server/hub/hub.hpp"

namespace orvel_server::agents::compose {

boost::asio::awaitable<orvel_core::Result<orvel_api::answer::Answer, orvel_core::json::Value>> request(
    const http::Served& served, orvel_api::command::Command command) {
  auto answer = co_await ask(*served.hub, std::move(command));
  if (!answer) co_return orvel_core::Err(tools::refusal(tools::fault_words(answer.error())));
  co_return std::move(*answer);
}

std::vector<std::string> reply_parent(const std::vector<orvel_api::mail::BoxInfo>& boxes, std::string_view account) {
  std::vector<std::string> out;
  for (const auto& b : boxes)
    if (b.account == account && b.role == "drafts") out.push_back(b.id);
  return out;
}

}  // namespace orvel_server::agents::compose
