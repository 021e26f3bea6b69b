#pragma once

// A failed file, socket or random-source step of the service's own files and
// loopback calls: its kind (an errno value or one of std::errc) for callers
// that tell cases apart, and the text people see.

#include <string>
#include <system_error>

namespace orvel_server {

struct IoError {
  std::error_code code;
  std::string text;  // empty: the system's words for `code`

  static IoError of(int errno_value) { return {std::error_code(errno_value, std::generic_category()), {}}; }
  static IoError of(std::errc kind, std::string text) { return {std::make_error_code(kind), std::move(text)}; }

  std::string message() const { return text.empty() ? code.message() : text; }
  bool operator==(const IoError&) const = default;
};

}  // namespace orvel_server
