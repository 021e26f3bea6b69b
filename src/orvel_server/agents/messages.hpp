#pragma once

// The message controls: one message read whole, the links it holds, the
// message saved as an .eml file and its attachments saved as files (both
// into the agents' files folder), the addresses each account sends from and
// how one send stands. Each asks the engine through the hub.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/list.hpp"
#include "orvel_core/json/value.hpp"
#include "orvel_server/agents/call.hpp"
#include "orvel_server/agents/controls.hpp"

namespace orvel_server::agents::messages {

struct MailTool {
  enum Number : std::uint8_t { ReadMessage, ListMessageLinks, SaveMessageEml, SaveAttachments, ListIdentities, SendStatus };

  // The message control of that name; none for any other.
  static std::optional<Number> of(std::string_view name);

  // Runs one message control with arguments that fit its row's schema. The
  // profile directory places the agents' files folder.
  static boost::asio::awaitable<tools::CallResult> run(Number number, std::shared_ptr<const http::Served> served,
                                                       std::filesystem::path profile,
                                                       orvel_core::json::Value arguments);
};

// The conversation key the arguments name: a conversation id as the reading
// tools give it, or a conversation's own id with its account.
orvel_api::list::Key key_of(const orvel_core::json::Value& arguments);

}  // namespace orvel_server::agents::messages
