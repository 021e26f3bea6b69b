#pragma once

// Helpers for tests of records read from JSON: the outcome of one read as a
// text ("(read)" or the reader's message), the same read from text, bytes and
// a parsed value, and messages without their position.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "orvel_core/json/json.hpp"

namespace orvel_api::testing {

// The message without its position.
inline std::string bare(std::string m) {
  size_t at = m.rfind(" at line ");
  if (at != std::string::npos) m.resize(at);
  return m;
}

template <class T>
std::string outcome(const orvel_core::json::ReadResult<T>& r) {
  return r ? "(read)" : r.error().text();
}

template <class T>
orvel_core::json::ReadResult<T> from_parsed(std::string_view in) {
  auto v = orvel_core::json::parse(in);
  if (!v) return orvel_core::Err(v.error());
  return orvel_core::json::from_value<T>(*v);
}

// The outcome from text, which must be the outcome from bytes too, position
// included.
template <class T>
std::string text_outcome(std::string_view in) {
  std::string t = outcome(orvel_core::json::from_text<T>(in));
  EXPECT_EQ(t, outcome(orvel_core::json::from_bytes<T>(in))) << "text and bytes differ";
  return t;
}

template <class T>
std::string value_outcome(std::string_view in) {
  return outcome(from_parsed<T>(in));
}

}  // namespace orvel_api::testing
