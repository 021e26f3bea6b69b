#pragma once

// The pace gate every Gmail call of the process passes, whatever its account:
// it spaces the starts of the calls by their quota units so that together
// they stay under a rate. Not a limit on concurrency: once its start has
// come, a call goes on. Any thread.

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/task/sync.hpp"

namespace source_gmail::http {

// Units per second that every Gmail caller passes.
inline constexpr std::uint32_t kProjectRate = 15000;

class Gate {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  explicit Gate(Instant start = std::chrono::steady_clock::now()) : next_(start) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Takes the next free start at or after `now` and moves the gate on by
  // units / rate seconds (whole microseconds, rounded down). The caller holds
  // the gate's lock. A reservation is never handed back.
  Instant reserve(std::uint32_t units, std::uint32_t rate, Instant now);

  orvel_core::task::Semaphore& lock() { return lock_; }
  Instant next() const { return next_; }

 private:
  orvel_core::task::Semaphore lock_{1};  // first come, first served
  Instant next_;
};

// The gate of the whole process, made on first use.
Gate& PROJECT();

// Waits for the call's reserved start at `gate`; the calling task's history
// progress counts it as waiting for the budget meanwhile. Abandoning it
// while it sleeps keeps the reservation spent.
boost::asio::awaitable<void> slot(Gate& gate, std::uint32_t units, std::uint32_t rate);

}  // namespace source_gmail::http
