#pragma once

// Waiting on one or several things at once. A branch is a small object with
//   using Output = ...;
//   std::optional<Output> poll(const std::shared_ptr<Waker>& w);
// poll either completes (takes what it delivers) or registers `w` with what it
// waits on, both under that primitive's lock, so no change is missed between
// the two. A branch that is destroyed gives its registration up without
// losing anything: a queued item stays queued, a notification or permit it was
// handed passes on.
//
// `select` is fair: every poll starts at a random branch and goes round the
// armed ones in order; the first ready one wins and the others are dropped.
// Branch factories live beside their primitives (recv, changed, notified,
// acquire, join_next, ...); sleeps are here.

#include <array>
#include <cassert>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "orvel_core/task/wake.hpp"

namespace orvel_core::task {

// A number below n for the random start of a select; per thread.
std::size_t random_below(std::size_t n);

// Waits for one branch on a coroutine.
template <class B>
asio::awaitable<typename B::Output> wait_on(B b) {
  auto w = Waker::make();
  for (;;) {
    if (auto r = b.poll(w)) co_return std::move(*r);
    co_await w->wait();
  }
}

// Waits for one branch on a plain thread.
template <class B>
typename B::Output block_on_branch(B b) {
  auto w = Waker::make();
  for (;;) {
    if (auto r = b.poll(w)) return std::move(*r);
    w->block();
  }
}

// Waits for one branch on a plain thread, at most until `deadline`; nothing
// when the time ran out first.
template <class B>
std::optional<typename B::Output> block_on_branch_until(B b, Instant deadline) {
  auto w = Waker::make();
  for (;;) {
    if (auto r = b.poll(w)) return std::move(*r);
    if (Clock::now() >= deadline) return std::nullopt;
    w->wake_at(deadline);
    w->block();
  }
}

// Ready once the instant has passed.
class SleepUntil {
 public:
  using Output = std::monostate;
  explicit SleepUntil(Instant at) : at_(at) {}
  std::optional<Output> poll(const std::shared_ptr<Waker>& w) {
    if (Clock::now() >= at_) return Output{};
    w->wake_at(at_);
    return std::nullopt;
  }

 private:
  Instant at_;
};

inline SleepUntil sleep_until(Instant at) { return SleepUntil(at); }
inline SleepUntil sleep_for(Clock::duration d) { return SleepUntil(Clock::now() + d); }

inline asio::awaitable<void> sleep(Clock::duration d) {
  co_await wait_on(sleep_for(d));
}

// Never ready.
struct Pending {
  using Output = std::monostate;
  std::optional<Output> poll(const std::shared_ptr<Waker>&) { return std::nullopt; }
};

// A branch whose outcome only counts when `keep(outcome)` holds; otherwise the
// branch is switched off for the rest of the wait (the outcome is dropped).
template <class B, class F>
class OnlyIf {
 public:
  using Output = typename B::Output;
  OnlyIf(B b, F keep) : b_(std::in_place, std::move(b)), keep_(std::move(keep)) {}
  std::optional<Output> poll(const std::shared_ptr<Waker>& w) {
    if (!b_) return std::nullopt;
    auto r = b_->poll(w);
    if (!r) return std::nullopt;
    if (keep_(*r)) return r;
    b_.reset();
    return std::nullopt;
  }

 private:
  std::optional<B> b_;
  F keep_;
};

template <class B, class F>
OnlyIf<B, F> only_if(B b, F keep) {
  return OnlyIf<B, F>(std::move(b), std::move(keep));
}

// Bit i set: branch i is not polled.
using DisarmMask = std::uint32_t;

// Fair choice among branches; itself a branch, so selects nest. Its outcome
// is a variant whose index is the branch that won.
template <class... Bs>
class Race {
  static_assert(sizeof...(Bs) >= 1 && sizeof...(Bs) <= 32);

 public:
  using Output = std::variant<typename Bs::Output...>;

  explicit Race(DisarmMask disarmed, Bs... bs) : disarmed_(disarmed), bs_(std::move(bs)...) {}

  std::optional<Output> poll(const std::shared_ptr<Waker>& w) {
    constexpr std::size_t n = sizeof...(Bs);
    const std::size_t start = random_below(n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (start + k) % n;
      if (disarmed_ & (DisarmMask{1} << i)) continue;
      if (auto r = poll_at(i, w)) return r;
    }
    return std::nullopt;
  }

 private:
  template <std::size_t I>
  static std::optional<Output> poll_one(Race& self, const std::shared_ptr<Waker>& w) {
    auto r = std::get<I>(self.bs_).poll(w);
    if (!r) return std::nullopt;
    return Output(std::in_place_index<I>, std::move(*r));
  }

  std::optional<Output> poll_at(std::size_t i, const std::shared_ptr<Waker>& w) {
    using Fn = std::optional<Output> (*)(Race&, const std::shared_ptr<Waker>&);
    static constexpr auto table = []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<Fn, sizeof...(I)>{&Race::poll_one<I>...};
    }(std::index_sequence_for<Bs...>{});
    return table[i](*this, w);
  }

  DisarmMask disarmed_;
  std::tuple<Bs...> bs_;
};

template <class... Bs>
Race<Bs...> race(DisarmMask disarmed, Bs... bs) {
  return Race<Bs...>(disarmed, std::move(bs)...);
}

// Waits until one armed branch is ready and returns its outcome (the variant
// index names the branch). With every branch disarmed it never returns.
template <class... Bs>
asio::awaitable<std::variant<typename Bs::Output...>> select(DisarmMask disarmed, Bs... bs) {
  assert((disarmed & ((std::uint64_t{1} << sizeof...(Bs)) - 1)) != ((std::uint64_t{1} << sizeof...(Bs)) - 1));
  co_return co_await wait_on(Race<Bs...>(disarmed, std::move(bs)...));
}

template <class... Bs>
asio::awaitable<std::variant<typename Bs::Output...>> select(Bs... bs) {
  co_return co_await wait_on(Race<Bs...>(0, std::move(bs)...));
}

}  // namespace orvel_core::task
