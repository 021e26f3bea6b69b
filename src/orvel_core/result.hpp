#pragma once

// A value or an error, in the shape of std::expected so that it can become one
// later: has_value, value, error, operator*, operator->, value_or, map, and_then.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvel_core {

template <class E>
struct Unexpected {
  E error;
};

// Wraps an error so that it converts to any Result with that error type.
template <class E>
[[nodiscard]] Unexpected<std::decay_t<E>> Err(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  template <class U = T>
    requires std::is_constructible_v<T, U&&> &&
             (!std::is_same_v<std::remove_cvref_t<U>, Result>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  Result(Unexpected<G> err) : v_(std::in_place_index<1>, std::move(err.error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { assert(has_value()); return *std::get_if<0>(&v_); }
  const T& value() const& { assert(has_value()); return *std::get_if<0>(&v_); }
  T&& value() && { assert(has_value()); return std::move(*std::get_if<0>(&v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return *std::get_if<1>(&v_); }
  const E& error() const& { assert(!has_value()); return *std::get_if<1>(&v_); }
  E&& error() && { assert(!has_value()); return std::move(*std::get_if<1>(&v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  template <class F>
  auto map(F&& f) && -> Result<std::invoke_result_t<F, T&&>, E> {
    if (!has_value()) return Err(std::move(*this).error());
    if constexpr (std::is_void_v<std::invoke_result_t<F, T&&>>) {
      std::forward<F>(f)(std::move(*this).value());
      return {};
    } else {
      return std::forward<F>(f)(std::move(*this).value());
    }
  }

  template <class F>
  auto and_then(F&& f) && -> std::invoke_result_t<F, T&&> {
    if (!has_value()) return Err(std::move(*this).error());
    return std::forward<F>(f)(std::move(*this).value());
  }

  friend bool operator==(const Result&, const Result&) = default;

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  Result(Unexpected<G> err) : err_(std::move(err.error)) {}

  bool has_value() const noexcept { return !err_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & { assert(!has_value()); return *err_; }
  const E& error() const& { assert(!has_value()); return *err_; }
  E&& error() && { assert(!has_value()); return std::move(*err_); }

  template <class F>
  auto and_then(F&& f) && -> std::invoke_result_t<F> {
    if (!has_value()) return Err(std::move(*this).error());
    return std::forward<F>(f)();
  }

  friend bool operator==(const Result&, const Result&) = default;

 private:
  std::optional<E> err_;
};

}  // namespace orvel_core
