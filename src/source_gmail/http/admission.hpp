#pragma once

// Request lanes, the per-task values every Gmail request of a task sees, and
// the admission queue with its tickets.
//
// Per-task values travel with the task's executor: with_locals runs a piece
// of work on a thin executor wrapper around the caller's executor that
// carries the values, so every coroutine awaited inside it (which inherits
// the executor) sees them, and nothing outside does. An inner setting hides
// an outer one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/task/guarded.hpp"
#include "orvel_source/download.hpp"
#include "orvel_source/download_pacer.hpp"
#include "orvel_source/error.hpp"
#include "source_gmail/http/budget.hpp"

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

  // Runs `work` with this lane as its task's lane (the other values stay).
  template <class T>
  boost::asio::awaitable<T> run(boost::asio::awaitable<T> work) const;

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
// Runs `work` with the demand-read flag set to `flag` (the other values stay).
template <class T>
boost::asio::awaitable<T> demand_read(bool flag, boost::asio::awaitable<T> work);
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

// Calls in flight allowed when a call of `rank` is admitted.
std::size_t in_flight_limit(std::uint8_t rank);

// One pass of an admission, made under the client's admission lock (the
// budget lock is taken inside it): the call `seq` is admitted (and leaves the
// queue), told to wait (until an instant, or for the next wake-up), or fails.
struct Pass {
  enum class Outcome : std::uint8_t { Admitted, Wait, Failed };
  Outcome outcome = Outcome::Wait;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // a Wait the budget timed
  orvel_source::download::WaitReason reason = orvel_source::download::WaitReason::Budget;
  std::optional<orvel_source::SourceError> failure;
  std::uint64_t winner = 0;  // the call the queue chose
};
Pass admission_pass(Queue& q, orvel_core::task::Guarded<Budget>& budget, std::uint64_t seq, std::chrono::steady_clock::time_point now,
                    std::optional<bool> demand_read, orvel_source::download::Progress* history);

// The queue's choice among its calls at `now` (0 when empty). `budget` is
// only read.
std::uint64_t admission_winner(const Queue& q, const Budget& budget, std::chrono::steady_clock::time_point now);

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
  void release();
  std::shared_ptr<Api> api_;
  std::uint64_t seq_ = 0;
  bool admitted_ = false;
};

namespace detail {
// Runs `work` on the caller's executor wrapped so that it carries `values`.
boost::asio::awaitable<void> run_with_locals(std::shared_ptr<const Locals> values,
                                             boost::asio::awaitable<void> work);

template <class T>
boost::asio::awaitable<void> keep_outcome(std::optional<T>& out, boost::asio::awaitable<T> work) {
  out.emplace(co_await std::move(work));
}
}  // namespace detail

template <class T>
boost::asio::awaitable<T> with_locals(Locals values, boost::asio::awaitable<T> work) {
  auto shared = std::make_shared<const Locals>(std::move(values));
  if constexpr (std::is_void_v<T>) {
    co_await detail::run_with_locals(std::move(shared), std::move(work));
  } else {
    std::optional<T> out;
    co_await detail::run_with_locals(std::move(shared), detail::keep_outcome(out, std::move(work)));
    co_return std::move(*out);
  }
}

namespace detail {
// Takes the lane by value: the work may outlive the Lane it was asked of.
template <class T>
boost::asio::awaitable<T> run_in_lane(Lane lane, boost::asio::awaitable<T> work) {
  Locals values = co_await locals();
  values.lane = std::move(lane);
  co_return co_await with_locals(std::move(values), std::move(work));
}
}  // namespace detail

template <class T>
boost::asio::awaitable<T> Lane::run(boost::asio::awaitable<T> work) const {
  return detail::run_in_lane(*this, std::move(work));
}

template <class T>
boost::asio::awaitable<T> demand_read(bool flag, boost::asio::awaitable<T> work) {
  Locals values = co_await locals();
  values.demand_read = flag;
  co_return co_await with_locals(std::move(values), std::move(work));
}

}  // namespace source_gmail::http
