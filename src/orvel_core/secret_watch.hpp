#pragma once

// For tests only: follows the secret values that hold one given text, so a
// test can show that every copy a piece of code made of a password was
// wiped when it ended. Off unless a test turns it on; it never hands out
// the bytes it follows.

#include <cstddef>
#include <string_view>

namespace orvel_core::secret_watch {

struct Count {
  std::size_t held = 0;   // values holding the text now
  std::size_t wiped = 0;  // copies of the text overwritten (with zeros where nothing took their place)
};

// Follows `text` (not empty) from now on, with a fresh count.
void start(std::string_view text);
// The count since start.
Count count();
// Stops following.
void stop();

}  // namespace orvel_core::secret_watch
