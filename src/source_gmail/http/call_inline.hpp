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
  Result<std::string> text = co_await call_m(method, path, std::move(query), answer_limit, std::move(body), units);
  if (!text) co_return orvel_core::Err(std::move(text).error());
  co_return decode<T>(call_name(method, path), *text);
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
