#pragma once

// A value or an error, in the shape of std::expected so that it can become one
// later: has_value, value, error, operator*, operator->, value_or, map, and_then.
// Reading the value of an error (or the error of a value) stops the program in
// every build: it is a fault of the caller, never of outside input.
//
// Passing a failure on:
//   ORVEL_TRY(expr);               returns expr's error from the enclosing function
//   ORVEL_TRY_ASSIGN(lhs, expr);   the same, else moves expr's value into lhs
//                                  (lhs may declare: ORVEL_TRY_ASSIGN(auto rows, read()))
// and ORVEL_CO_TRY / ORVEL_CO_TRY_ASSIGN with co_return, for coroutines. The
// enclosing function's Result must be constructible from an Unexpected of
// expr's error type.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvel_core {

namespace detail {
[[noreturn, gnu::cold, gnu::noinline]] inline void bad_result_access(const char* what) noexcept {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}
}  // namespace detail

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

  T& value() & { expect_value(); return *std::get_if<0>(&v_); }
  const T& value() const& { expect_value(); return *std::get_if<0>(&v_); }
  T&& value() && { expect_value(); return std::move(*std::get_if<0>(&v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { expect_error(); return *std::get_if<1>(&v_); }
  const E& error() const& { expect_error(); return *std::get_if<1>(&v_); }
  E&& error() && { expect_error(); return std::move(*std::get_if<1>(&v_)); }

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
  void expect_value() const noexcept {
    if (!has_value()) [[unlikely]] detail::bad_result_access("orvel_core::Result: value() of an error");
  }
  void expect_error() const noexcept {
    if (has_value()) [[unlikely]] detail::bad_result_access("orvel_core::Result: error() of a value");
  }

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
  void value() const { expect_value(); }

  E& error() & { expect_error(); return *err_; }
  const E& error() const& { expect_error(); return *err_; }
  E&& error() && { expect_error(); return std::move(*err_); }

  template <class F>
  auto and_then(F&& f) && -> std::invoke_result_t<F> {
    if (!has_value()) return Err(std::move(*this).error());
    return std::forward<F>(f)();
  }

  friend bool operator==(const Result&, const Result&) = default;

 private:
  void expect_value() const noexcept {
    if (!has_value()) [[unlikely]] detail::bad_result_access("orvel_core::Result: value() of an error");
  }
  void expect_error() const noexcept {
    if (has_value()) [[unlikely]] detail::bad_result_access("orvel_core::Result: error() of a value");
  }

  std::optional<E> err_;
};

}  // namespace orvel_core

#define ORVEL_RESULT_CONCAT_INNER_(a, b) a##b
#define ORVEL_RESULT_CONCAT_(a, b) ORVEL_RESULT_CONCAT_INNER_(a, b)

#define ORVEL_TRY(expr)                                                       \
  do {                                                                        \
    auto&& orvel_try_result_ = (expr);                                        \
    if (!orvel_try_result_.has_value()) [[unlikely]]                          \
      return ::orvel_core::Err(std::move(orvel_try_result_).error());        \
  } while (false)

#define ORVEL_CO_TRY(expr)                                                    \
  do {                                                                        \
    auto&& orvel_try_result_ = (expr);                                        \
    if (!orvel_try_result_.has_value()) [[unlikely]]                          \
      co_return ::orvel_core::Err(std::move(orvel_try_result_).error());     \
  } while (false)

#define ORVEL_TRY_ASSIGN(lhs, expr) \
  ORVEL_TRY_ASSIGN_IMPL_(ORVEL_RESULT_CONCAT_(orvel_try_tmp_, __LINE__), lhs, expr, return)
#define ORVEL_CO_TRY_ASSIGN(lhs, expr) \
  ORVEL_TRY_ASSIGN_IMPL_(ORVEL_RESULT_CONCAT_(orvel_try_tmp_, __LINE__), lhs, expr, co_return)
#define ORVEL_TRY_ASSIGN_IMPL_(tmp, lhs, expr, ret)                          \
  auto tmp = (expr);                                                          \
  if (!tmp.has_value()) [[unlikely]]                                          \
    ret ::orvel_core::Err(std::move(tmp).error());                            \
  lhs = std::move(tmp).value()
