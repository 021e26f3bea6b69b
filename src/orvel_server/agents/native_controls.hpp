#pragma once

// The relay of controls only the open desktop application can carry out.
// One request waits at a time: the desktop fetches it with a long poll
// (GET /api/desktop/next), does the work and answers (POST
// /api/desktop/reply); the control that asked waits a fixed time for that
// answer. The relay carries a name, its arguments and one outcome, and never
// retries.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/json/value.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/sync.hpp"
#include "orvel_server/http/message.hpp"

namespace orvel_server::http {
struct Served;
}

namespace orvel_server::agents::native_controls {

inline constexpr std::size_t kReplyLimit = 4'194'304;

// The desktop's result, or its error text.
using Outcome = orvel_core::Result<orvel_core::json::Value, std::string>;

struct Request {
  std::optional<orvel_core::json::Value> message;  // none once fetched
  std::uint64_t id = 0;
  orvel_core::task::OneshotSender<Outcome> sender;
  std::chrono::steady_clock::time_point deadline;
};

class Desktop {
 public:
  // How long a request waits for its answer, and how long a fetch waits for
  // a request.
  std::chrono::milliseconds wait{10'000};
  std::chrono::milliseconds sign_in_wait{60'000};
  std::chrono::milliseconds poll{3'000};

  // Relays one control and waits for the desktop's outcome; an error text of
  // the relay's own when no outcome came.
  boost::asio::awaitable<Outcome> request(std::string name, orvel_core::json::Value arguments);

  // The waiting request's message, handed out once; none when nothing waits.
  std::optional<orvel_core::json::Value> take();
  // The desktop's long poll: a message, or none when the poll's time passed.
  boost::asio::awaitable<std::optional<orvel_core::json::Value>> next();
  // Hands the outcome to the fetched request of that id; false when there is
  // none.
  bool reply(std::uint64_t id, Outcome outcome);

 private:
  orvel_core::task::Notify notify_;
  std::mutex lock_;
  std::optional<Request> pending_;
};

// The outcome a reply body carries with its id; none when the body is not a
// reply (answered 400).
struct Reply {
  std::uint64_t id = 0;
  Outcome outcome;
};
std::optional<Reply> read_reply(std::string_view body);

// GET /api/desktop/next and POST /api/desktop/reply over the given relay
// (none: 404).
boost::asio::awaitable<http::Answer> next(std::shared_ptr<const http::Served> served, std::shared_ptr<Desktop> desktop,
                                          http::Request request);
boost::asio::awaitable<http::Answer> reply(std::shared_ptr<const http::Served> served,
                                           std::shared_ptr<Desktop> desktop, http::Request request);

}  // namespace orvel_server::agents::native_controls
