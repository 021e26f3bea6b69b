#pragma once

// GET /api/events: the frames a WebSocket client would get, one way, as
// server-sent events, with a keep-alive comment after 15 quiet seconds.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "orvel_server/http/message.hpp"
#include "orvel_server/http/served.hpp"

namespace orvel_server::http {

inline constexpr std::chrono::seconds kKeepAlive{15};

boost::asio::awaitable<Answer> events(std::shared_ptr<const Served> served, Request request);
// The same with another quiet time before a keep-alive comment.
boost::asio::awaitable<Answer> events_every(std::shared_ptr<const Served> served, Request request,
                                            std::chrono::steady_clock::duration keep_alive);

}  // namespace orvel_server::http
