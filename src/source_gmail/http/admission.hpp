#pragma once

// Request lanes, the per-task values every Gmail request of a task sees, and
// the admission queue with its tickets.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "orvel_source/download.hpp"
#include "orvel_source/download_pacer.hpp"

namespace source_gmail::http {

class Api;

// A shared rank: 0 is the work a person waits on, 3 bulk work. Every call of
// one task shares the task's Lane, so a new rank reaches all of them at once.
class Lane {
 public:
  static Lane make(std::uint8_t rank);
  std::uint8_t rank() const;
  void set_rank(std::uint8_t rank) const;
  bool operator==(const Lane&) const = default;

 private:
  std::shared_ptr<std::atomic<std::uint8_t>> rank_;
};

// The per-task values of the Gmail requests made inside one piece of work.
struct Locals {
  std::optional<Lane> lane;  // none: every call is rank 0
  std::optional<bool> demand_read;
  std::shared_ptr<orvel_source::download::Progress> history;
  std::shared_ptr<orvel_source::download::Download> inventory_read;
};

// The Locals of the calling task (empty outside any scope).
boost::asio::awaitable<Locals> locals();
// Runs `work` with `values` as its task's Locals, for the whole of its life.
template <class T>
boost::asio::awaitable<T> with_locals(Locals values, boost::asio::awaitable<T> work);
// True when the calling task has a lane whose rank is not 0.
boost::asio::awaitable<bool> background();

struct QueueEntry {
  Lane lane;
  std::uint32_t units = 0;
  std::chrono::steady_clock::time_point enqueued;
};

struct Queue {
  std::map<std::uint64_t, QueueEntry> queue;
  std::uint64_t next_seq = 0;
  std::size_t in_flight = 0;
  std::uint8_t foreground_streak = 0;
};

// A call's place in its client's admission queue, from the moment it entered;
// admitted once Api::admit returns it. Dropping it leaves the queue or frees
// an in-flight place, and wakes the waiters.
class Ticket {
 public:
  Ticket(std::shared_ptr<Api> api, std::uint64_t seq);
  Ticket(Ticket&&) noexcept;
  Ticket& operator=(Ticket&&) noexcept;
  ~Ticket();

  std::uint64_t seq() const { return seq_; }
  bool admitted() const { return admitted_; }
  void mark_admitted() { admitted_ = true; }

 private:
  std::shared_ptr<Api> api_;
  std::uint64_t seq_ = 0;
  bool admitted_ = false;
};

}  // namespace source_gmail::http
