#pragma once

// The pacing hooks of a long download. The engine implements them (one pacing
// policy for every provider); provider code calls them around its server
// requests. Apart from download.hpp because it needs Asio's awaitable.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace orvel_source::download {

// Implementations are shared between threads behind a std::shared_ptr, so
// every operation must be safe to call concurrently.
class Download {
 public:
  virtual ~Download() = default;

  // Completes when a request may be sent; `units` is what it costs of the
  // request budget, 0 when it is not charged.
  virtual boost::asio::awaitable<void> wait(uint64_t units) = 0;

  // The server took `took` to answer the last request.
  virtual void response(std::chrono::nanoseconds took) = 0;

  // The server asked to slow down.
  virtual void throttled() = 0;
};

}  // namespace orvel_source::download
