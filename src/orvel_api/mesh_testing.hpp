#pragma once

// What the tests of the mesh records share: a record read from text and from
// a parsed value, which must agree.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_api::mesh::testing {

// "(read)", or the text reader's message without its position. When the
// text reads, the value reader of the same text reads the same record. (A
// value tree keeps the last of repeated keys and sorts the others, so its
// failures may differ.)
template <class T>
std::string read_outcome(std::string_view in) {
  namespace cj = orvel_core::json;
  auto text = cj::from_text<T>(in);
  if (auto value = cj::parse(in)) {
    auto from_value = cj::from_value<T>(*value);
    if (text) {
      EXPECT_TRUE(from_value && *from_value == *text) << in;
    }
  }
  return text ? std::string("(read)") : text.error().message;
}

// One text to read as a record and what reading it gives.
struct Case {
  const char* name;
  std::string in;
  std::string outcome;
};

// Reads each case's text as a `T`.
template <class T>
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_outcome<T>(c.in), c.outcome);
  }
}

}  // namespace orvel_api::mesh::testing
