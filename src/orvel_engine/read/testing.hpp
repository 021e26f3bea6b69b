#pragma once

// Helpers for the query threads' tests.

#include <gtest/gtest.h>

#include <string_view>

#include "orvel_api/command/command.hpp"

namespace orvel_engine::read::testing {

// The command of a JSON text; an empty command (and a test failure) when it
// does not read.
inline orvel_api::command::Command parse(std::string_view text) {
  auto c = orvel_api::command::read_text(text);
  EXPECT_TRUE(c) << text;
  return c ? std::move(*c) : orvel_api::command::Command{};
}

}  // namespace orvel_engine::read::testing
