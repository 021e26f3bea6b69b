#pragma once

// The compose controls, send_email, attach_bytes, attach_file and
// discard_draft, and what they share with the writing tools: one engine
// command asked and awaited, its fault already the tool's refusal, and the
// drafts mailboxes a reply's account has.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/mail_box.hpp"
#include "orvel_core/json/value.hpp"
#include "orvel_core/result.hpp"
#include "orvel_server/agents/call.hpp"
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

struct Tool {
  enum Number : std::uint8_t { SendEmail, AttachBytes, AttachFile, DiscardDraft };

  // The compose control of that name; none for any other.
  static std::optional<Number> of(std::string_view name);

  // Runs one compose control with arguments that fit its row's schema.
  static boost::asio::awaitable<tools::CallResult> run(Number number, std::shared_ptr<const http::Served> served,
                                                       std::shared_ptr<Agents> agents, tools::Caller caller,
                                                       orvel_core::json::Value arguments);
};

}  // namespace orvel_server::agents::compose
