#pragma once

// The resumable upload of one raw message: a start request that passes the
// account's token, pace gate and admission like any call, then the bytes in
// 4 MiB chunks to the upload location the server gave, going on from what
// the server says it holds after a cut connection.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/json/value.hpp"
#include "source_gmail/answers_decode.hpp"
#include "source_gmail/http/api.hpp"

namespace source_gmail::http {

// The bytes of one chunk.
inline constexpr std::uint64_t kChunkBytes = 4194304;

struct Upload {
  std::string path;               // "drafts", "drafts/<id>" or "messages/send"
  orvel_core::json::Value metadata;  // the start request's body
  std::span<const std::byte> message;  // borrowed until the upload ends
  std::function<void(std::uint64_t, std::uint64_t)> progress;  // (confirmed, total); may be empty
  std::shared_ptr<const std::atomic<bool>> cancel;             // may be null
  std::uint32_t units = 0;
  bool replace = false;  // start with PUT (a draft replaced)
};

// The fields mask and the call name of an upload's answer.
std::string_view upload_fields(const Upload& u);
std::string_view upload_call(const Upload& u);

// Runs the upload; the final answer's text, or Uncertain when it cannot be read.
boost::asio::awaitable<Result<std::string>> upload_text(std::shared_ptr<Api> api, Upload u);

// The same, decoded as T; an answer that does not decode is Uncertain, since
// the message was stored or sent all the same.
template <class T>
boost::asio::awaitable<Result<T>> upload(std::shared_ptr<Api> api, Upload u) {
  const std::string_view name = upload_call(u);
  auto text = co_await upload_text(std::move(api), std::move(u));
  if (!text) co_return orvel_core::Err(std::move(text).error());
  auto decoded = decode<T>(name, *text);
  if (!decoded) co_return orvel_core::Err(SourceError(SourceError::Uncertain{}));
  co_return std::move(*decoded);
}

}  // namespace source_gmail::http
