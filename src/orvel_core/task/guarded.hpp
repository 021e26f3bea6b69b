#pragma once

// A value and the lock that guards it, kept together so that the value can
// only be reached while its lock is held. For state one thread owns and
// others read or hand back (the owner's waiters, the query threads' stores).
// Any thread.
//
//   Guarded<std::map<K, V>> table;
//   table.lock()->emplace(k, v);                  // one statement under the lock
//   { auto t = table.lock(); t->erase(k); ... }   // several, while `t` lives
//   auto n = table.with([](auto& m) { return m.size(); });
//
// With a std::shared_mutex, `read()` and `with_read(f)` take it shared and
// give const access.

#include <concepts>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace orvel_core::task {

// Access to a guarded value while its lock is held; the lock ends with it.
template <class V, class Lock>
class Locked {
 public:
  Locked(V& value, Lock lock) : value_(&value), lock_(std::move(lock)) {}
  Locked(Locked&&) noexcept = default;
  Locked& operator=(Locked&&) noexcept = default;
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  V& operator*() const { return *value_; }
  V* operator->() const { return value_; }

 private:
  V* value_;
  Lock lock_;
};

template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  Guarded()
    requires std::is_default_constructible_v<T>
  = default;
  template <class... A>
    requires std::is_constructible_v<T, A&&...>
  explicit Guarded(std::in_place_t, A&&... args) : value_(std::forward<A>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  [[nodiscard]] Locked<T, std::unique_lock<Mutex>> lock() { return {value_, std::unique_lock<Mutex>(m_)}; }
  [[nodiscard]] Locked<const T, std::unique_lock<Mutex>> lock() const {
    return {value_, std::unique_lock<Mutex>(m_)};
  }
  // Shared access, for a mutex that has a shared mode.
  [[nodiscard]] Locked<const T, std::shared_lock<Mutex>> read() const
    requires requires(Mutex& m) { m.lock_shared(); }
  {
    return {value_, std::shared_lock<Mutex>(m_)};
  }

  // f(value) under the lock; its result is returned.
  template <class F>
  decltype(auto) with(F&& f) {
    std::unique_lock<Mutex> lk(m_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::unique_lock<Mutex> lk(m_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
    requires requires(Mutex& m) { m.lock_shared(); }
  decltype(auto) with_read(F&& f) const {
    std::shared_lock<Mutex> lk(m_);
    return std::forward<F>(f)(std::as_const(value_));
  }

 private:
  mutable Mutex m_;
  T value_{};
};

}  // namespace orvel_core::task
