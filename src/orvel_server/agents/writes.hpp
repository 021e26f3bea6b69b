#pragma once

// The agent tools that change mail and outgoing messages: changing many
// conversations at once and taking that back, writing a draft, sending it
// after the hold and taking the send back. Their definitions, the strict
// readers of their arguments and the shapes of what they answer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/list_summary.hpp"
#include "orvel_api/mail_outgoing.hpp"
#include "orvel_core/json/value.hpp"
#include "orvel_core/result.hpp"
#include "orvel_mail/draft.hpp"
#include "orvel_server/agents/call.hpp"

namespace orvel_server::agents::writes {

// The five tool definitions, update_conversations, undo, write_draft,
// send_draft and undo_send, each with its keys in ascending order; fresh on
// every call.
std::vector<orvel_core::json::Value> definitions();

// The value with every object's keys in ascending byte order.
orvel_core::json::Value sorted(const orvel_core::json::Value& value);

// Whether the name is one of the five.
bool is_write_tool(std::string_view name);

// The argument readers: absent (or null) reads as nothing; any JSON type
// other than the one asked for is refused with a sentence naming the
// argument.
template <class T>
using Read = orvel_core::Result<T, tools::CallError>;
Read<const orvel_core::json::Value*> object(const orvel_core::json::Value& arguments);
Read<std::optional<std::string>> text(const orvel_core::json::Value& arguments, std::string_view name);
Read<std::optional<std::vector<std::string>>> texts(const orvel_core::json::Value& arguments, std::string_view name);
Read<std::optional<std::int64_t>> integer(const orvel_core::json::Value& arguments, std::string_view name);

// The fields to store when an agent writes a draft: the agent's body with
// the draft's quote after it, and the lists and subject the agent passed in
// place of the draft's own.
orvel_mail::Fields fields_to_save(const orvel_mail::Draft& draft, std::string_view body,
                                  const std::optional<std::vector<std::string>>& to,
                                  const std::optional<std::vector<std::string>>& cc,
                                  const std::optional<std::vector<std::string>>& bcc,
                                  const std::optional<std::string>& subject);

// What a send answers: operation, undo_id, state, and sends_at and due_ms
// while held, to when the draft names addresses.
orvel_core::json::Value sent(const orvel_api::mail::Outgoing& outgoing);

// The preview rows of update_conversations: {id, from, subject, date}.
orvel_core::json::Value preview_row(const orvel_core::json::Value& search_row);
orvel_core::json::Value preview_row(const orvel_api::list::Summary& summary);

// The executors, each answering a tool result or the call's failure.
boost::asio::awaitable<tools::CallResult> update_conversations(std::shared_ptr<const http::Served> served,
                                                               orvel_core::json::Value arguments);
boost::asio::awaitable<tools::CallResult> undo(std::shared_ptr<const http::Served> served,
                                               orvel_core::json::Value arguments);
boost::asio::awaitable<tools::CallResult> write_draft(std::shared_ptr<const http::Served> served,
                                                      orvel_core::json::Value arguments);
boost::asio::awaitable<tools::CallResult> send_draft(std::shared_ptr<const http::Served> served,
                                                     std::shared_ptr<Agents> agents, tools::Caller caller,
                                                     orvel_core::json::Value arguments);
boost::asio::awaitable<tools::CallResult> undo_send(std::shared_ptr<const http::Served> served,
                                                    orvel_core::json::Value arguments);

// Runs the named one of the five (is_write_tool).
boost::asio::awaitable<tools::CallResult> run(std::shared_ptr<const http::Served> served,
                                              std::shared_ptr<Agents> agents, tools::Caller caller, std::string name,
                                              orvel_core::json::Value arguments);

}  // namespace orvel_server::agents::writes
