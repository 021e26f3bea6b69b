#pragma once

// What the compose executor shares with the writing tools: one engine
// command asked and awaited, its fault already the tool's refusal, and the
// drafts mailboxes a reply's account has.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/mail_box.hpp"
#include "orvel_core/json/value.hpp"
#include "orvel_core/result.hpp"
#include "orvel_server/agents/controls.hpp"

namespace orvel_server::http {
struct Served;
}

namespace orvel_server::agents::compose {

// The engine's answer as it came, or the refusal result of its fault.
boost::asio::awaitable<orvel_core::Result<orvel_api::answer::Answer, orvel_core::json::Value>> request(
    const http::Served& served, orvel_api::command::Command command);

// The ids of the account's mailboxes whose role is "drafts", in list order.
std::vector<std::string> reply_parent(const std::vector<orvel_api::mail::BoxInfo>& boxes, std::string_view account);

}  // namespace orvel_server::agents::compose
