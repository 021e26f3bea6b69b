#pragma once

// Helpers for tests of records read from JSON: the outcome of one read as a
// text ("(read)" or the reader's message), the same read from text, bytes and
// a parsed value, and messages without their position.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "orvel_api/answer/answer.hpp"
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

// "(read)" or the reader's error, from text (and bytes) and from a parsed
// value; the two must agree on whether the input reads and on the record
// read. A parsed value keeps one member per name, so a member given twice is
// refused by the text reader only: such cases pass `value_too` false.
template <class T>
std::string read_error(std::string_view in, bool value_too = true) {
  namespace cj = orvel_core::json;
  const std::string t = text_outcome<T>(in);
  if (!value_too) return t;
  auto v = cj::parse(in);
  EXPECT_TRUE(v) << in;
  if (!v) return "(not JSON)";
  auto tree = cj::from_value<T>(*v);
  EXPECT_EQ(t == "(read)", bool(tree)) << in << ": " << t << (tree ? "" : " / " + tree.error().text());
  if (tree && t == "(read)") {
    EXPECT_EQ(*cj::from_text<T>(in), *tree) << in;
  }
  return t;
}

// One input and what reading it must give.
struct Refusal {
  std::string_view name;
  std::string input;
  std::string_view names;  // what the error must mention, "*" anything; empty when it reads
  bool value_too = true;
};

template <class T>
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string got = read_error<T>(k.input, k.value_too);
    if (k.names.empty()) {
      EXPECT_EQ(got, "(read)");
    } else {
      EXPECT_NE(got, "(read)");
      if (k.names != "*") {
        EXPECT_NE(got.find(k.names), std::string::npos) << got;
      }
    }
  }
}

// A record's compact text. An answer's writing can fail, and a failed write
// fails the test.
template <class T>
std::string text_of(const T& record) {
  if constexpr (std::is_same_v<T, answer::Answer>) {
    auto text = answer::to_text(record);
    EXPECT_TRUE(text) << text.error().text;
    return text ? *text : std::string();
  } else {
    return orvel_core::json::to_text(record);
  }
}

// The record written as text and as a value reads back equal.
template <class T>
void expect_round_trips(const T& record) {
  namespace cj = orvel_core::json;
  auto text = cj::from_text<T>(text_of(record));
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, record);
  auto tree = cj::from_value<T>(cj::to_value(record));
  ASSERT_TRUE(tree) << tree.error().text();
  EXPECT_EQ(*tree, record);
}

}  // namespace orvel_api::testing
