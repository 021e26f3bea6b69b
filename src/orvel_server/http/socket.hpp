#pragma once

// GET /api/connect: the two-way channel of the service's clients. Over one
// WebSocket a client sends commands for the engine and receives their
// answers, its hello, and what the hub broadcasts.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "orvel_server/guard/principal.hpp"
#include "orvel_server/http/message.hpp"
#include "orvel_server/http/served.hpp"
#include "orvel_server/http/streams.hpp"

namespace orvel_server::http {

inline constexpr std::chrono::seconds kSilentClient{60};
inline constexpr std::chrono::seconds kPingEvery{20};

// How long a client may stay silent before it is closed with 1001, and how
// often it is pinged.
struct Pace {
  std::chrono::steady_clock::duration silent = kSilentClient;
  std::chrono::steady_clock::duration ping = kPingEvery;
};

// The route: refuses what is no upgrade, admits with the origin check, takes
// a live-stream slot and hands the socket to `socket_open`.
boost::asio::awaitable<Answer> socket(std::shared_ptr<const Served> served, Request request);

// Runs one upgraded connection until it is over.
boost::asio::awaitable<void> socket_open(std::shared_ptr<const Served> served, std::unique_ptr<WebSocket> ws,
                                         guard::Standing standing, Request request, std::shared_ptr<Slot> slot,
                                         Pace pace = {});

// The answer to a request of the WebSocket route that is no upgrade.
Answer not_an_upgrade();

}  // namespace orvel_server::http
