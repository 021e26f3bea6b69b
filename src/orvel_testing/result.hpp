#pragma once

// Checks of a result that show why it failed:
//   ORVEL_EXPECT_OK(expr);                 expr (a Result) holds a value
//   ORVEL_ASSERT_OK(expr);                 the same, ending the test when not
//   ORVEL_ASSERT_OK_AND_ASSIGN(lhs, expr); asserts, then moves the value into lhs
//                                          (lhs may declare: ORVEL_ASSERT_OK_AND_ASSIGN(auto s, open()))
// A failure names the expression and prints its error, through the first of
// what the error type offers: operator<<, message(), text(), the record
// layer's debug text, gtest's own printer. More text may be streamed after
// the EXPECT and ASSERT forms, as after any gtest check.

#include <gtest/gtest.h>

#include <boost/describe/enumerators.hpp>

#include <concepts>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "orvel_core/json/json.hpp"
#include "orvel_core/result.hpp"

namespace orvel_testing {

template <class E>
std::string error_text(const E& e) {
  if constexpr (requires(std::ostream& os) { os << e; }) {
    std::ostringstream os;
    os << e;
    return os.str();
  } else if constexpr (requires { { e.message() } -> std::convertible_to<std::string>; }) {
    return std::string(e.message());
  } else if constexpr (requires { { e.text() } -> std::convertible_to<std::string>; }) {
    return std::string(e.text());
  } else if constexpr (requires(const E* p) { orvel_json_record_name(p); } ||
                       requires(const E* p) { orvel_json_sum_name(p); } ||
                       boost::describe::has_describe_enumerators<E>::value) {
    return ::orvel_core::json::debug_text(e);
  } else {
    return ::testing::PrintToString(e);
  }
}

namespace detail {

template <class R>
concept ResultLike = requires(const R& r) {
  { r.has_value() } -> std::convertible_to<bool>;
  r.error();
};

template <ResultLike R>
::testing::AssertionResult is_ok(const char* text, const R& r) {
  if (r.has_value()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << text << " failed: " << error_text(r.error());
}

// The two-argument form, for a result held under another name than its text.
template <ResultLike R>
::testing::AssertionResult is_ok_named(const char*, const char*, const char* text, const R& r) {
  return is_ok(text, r);
}

}  // namespace detail
}  // namespace orvel_testing

#define ORVEL_EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::orvel_testing::detail::is_ok, expr)
#define ORVEL_ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::orvel_testing::detail::is_ok, expr)

#define ORVEL_ASSERT_OK_AND_ASSIGN(lhs, expr) \
  ORVEL_ASSERT_OK_AND_ASSIGN_IMPL_(ORVEL_RESULT_CONCAT_(orvel_ok_tmp_, __LINE__), lhs, expr)
#define ORVEL_ASSERT_OK_AND_ASSIGN_IMPL_(tmp, lhs, expr)                    \
  auto tmp = (expr);                                                        \
  ASSERT_PRED_FORMAT2(::orvel_testing::detail::is_ok_named, #expr, tmp);    \
  lhs = std::move(tmp).value()
