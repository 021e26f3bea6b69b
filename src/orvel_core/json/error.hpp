#pragma once

#include <cstdint>
#include <string>

namespace orvel_core::json {

// A failed read. `message` is the reader's own words ("missing field `x`");
// text sources add the position, counted from 1, where reading stopped.
struct Error {
  std::string message;
  uint32_t line = 0;    // 0: no position (read from a value tree)
  uint32_t column = 0;

  // The message with " at line L column C" when there is a position.
  std::string text() const;
  bool operator==(const Error&) const = default;
};

}  // namespace orvel_core::json
