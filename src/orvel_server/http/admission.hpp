#pragma once

// How a handler admits its caller: any admitted principal with its standing
// (`let_in`), any admitted principal (`allow`) or the local application alone
// (`allow_local`); each gives the ready refusal otherwise. Beside them: a
// request body collected under a time-out and a size limit, and an answer
// record as JSON.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/json/json.hpp"
#include "orvel_server/guard/principal.hpp"
#include "orvel_server/http/message.hpp"
#include "orvel_server/http/served.hpp"

namespace orvel_server::http {

// The standing of an admitted caller, or the answer that refuses it.
boost::asio::awaitable<std::variant<guard::Standing, Answer>> let_in(const Served& served, std::string_view method,
                                                                     const Headers& headers, const Arrival& arrival,
                                                                     bool strict);
boost::asio::awaitable<std::variant<guard::Principal, Answer>> allow(const Served& served, std::string_view method,
                                                                     const Headers& headers, const Arrival& arrival);
// A refusal also for any principal but the local application: 403, empty.
boost::asio::awaitable<std::variant<guard::Principal, Answer>> allow_local(const Served& served,
                                                                           std::string_view method,
                                                                           const Headers& headers,
                                                                           const Arrival& arrival);

// Nothing while the standing still stands; otherwise the answer 401
// "unauthorized", for a route that acts for an admitted caller later on.
std::optional<Answer> still_in(const Served& served, const guard::Standing& standing);

inline constexpr std::chrono::seconds kFrameWait{15};  // the longest wait for the next part of a body

// The whole body, or 408 (time-out, or 15 s without a part), 413 (over
// `limit`) or 400 (the body broke off).
boost::asio::awaitable<std::variant<std::string, Answer>> read(std::chrono::milliseconds timeout, Body& body,
                                                               std::size_t limit);

namespace detail {
// A record whose writing can fail (one that carries an engine answer) has a
// `to_text` of its own, found beside it, that gives a result.
template <class Record>
concept FallibleText = requires(const Record& r) {
  to_text(r).has_value();
  *to_text(r);
};
}  // namespace detail

// The record as compact JSON with the status given and Content-Type
// "application/json" as the one header. A record that cannot be written
// gives 500 with an empty body and no header instead; the failure is not
// logged.
template <class Record>
Answer json(std::uint16_t status, const Record& record) {
  Answer a;
  if constexpr (detail::FallibleText<Record>) {
    auto text = to_text(record);
    if (!text) {
      a.status = 500;
      return a;
    }
    a.body = std::move(*text);
  } else {
    a.body = orvel_core::json::to_text(record);
  }
  a.status = status;
  a.headers.set("content-type", "application/json");
  return a;
}

}  // namespace orvel_server::http
