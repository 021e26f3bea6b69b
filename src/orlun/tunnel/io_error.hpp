#pragma once

// An I/O failure of a relayed connection: its kind, and the text it shows.

#include <string>
#include <system_error>
#include <utility>

namespace orlun::tunnel {

struct IoError {
  std::error_code code;  // the kind of failure
  std::string text;      // the display text; for a system error its message

  static IoError of(std::error_code code) { return IoError{code, code.message()}; }
  static IoError of(std::errc kind, std::string text) {
    return IoError{std::make_error_code(kind), std::move(text)};
  }
};

}  // namespace orlun::tunnel
