#pragma once

// The decoding entry points of the Gmail call routine, kept thin: the
// routine (Api::call_m, call.cpp) hands over the answer text, ready to decode.
// Included by api.hpp.

#include "source_gmail/answers_decode.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/http/classify.hpp"

namespace source_gmail::http {

template <class T>
boost::asio::awaitable<Result<T>> Api::call(std::string_view path, Query query, std::uint64_t answer_limit,
                                            std::optional<orvel_core::json::Value> body, std::uint32_t units,
                                            bool remove) {
  const std::string_view method = remove ? "DELETE" : body ? "POST" : "GET";
  // Decoded while the call still holds its admission ticket.
  std::optional<Result<T>> out;
  const Take decode_answer = [&out, name = call_name(method, path)](std::string text) -> Result<void> {
    out.emplace(decode<T>(name, text));
    if (!*out) return orvel_core::Err(out->error());
    return {};
  };
  Result<void> done =
      co_await call_taking(method, path, std::move(query), answer_limit, std::move(body), units, decode_answer);
  if (!done) co_return orvel_core::Err(std::move(done).error());
  co_return std::move(*out);
}

template <class T>
boost::asio::awaitable<Result<T>> Api::request(std::string_view path, Query query, std::uint64_t answer_limit,
                                               std::optional<orvel_core::json::Value> body, std::uint32_t units) {
  co_return co_await call<T>(path, std::move(query), answer_limit, std::move(body), units, false);
}

template <class T>
boost::asio::awaitable<Result<T>> Api::get(std::string_view path, Query query, std::uint64_t answer_limit,
                                           std::uint32_t units) {
  co_return co_await request<T>(path, std::move(query), answer_limit, std::nullopt, units);
}

}  // namespace source_gmail::http
