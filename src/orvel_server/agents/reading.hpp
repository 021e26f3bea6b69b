#pragma once

// The mail reading tools an agent is offered first: mailboxes, split counts,
// conversation pages, searches, events, one conversation and new mail. Each
// asks the engine through the hub and answers what it found as the tool's
// structured content; mail text stays data inside it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/list.hpp"
#include "orvel_server/agents/call.hpp"

namespace orvel_server::agents::reading {

enum class Reader { Mailboxes, SplitCounts, Conversations, SearchMail, SearchMessages, Events, Conversation, NewMail };

std::optional<Reader> find(std::string_view name);

boost::asio::awaitable<tools::CallResult> run(Reader reader, std::shared_ptr<const http::Served> served,
                                              std::shared_ptr<Agents> agents, tools::Caller caller,
                                              orvel_core::json::Value arguments);

// The conversation a row id names ("thread:" account ":" id, escaped); none
// for any other text.
std::optional<orvel_api::list::Key> conversation_of(std::string_view id);

}  // namespace orvel_server::agents::reading
