#pragma once

// The engine log: failures that nobody waits for, kept in one process-wide
// ring of the last 256 entries and, when ORVEL_LOG is "1", echoed to stderr
// with runs of the same entry counted instead of repeated. No levels. Any
// thread may note at any time; noting never fails.

#include <concepts>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace orvel_engine::log {

// One entry of the ring.
struct LogLine {
  int64_t time = 0;        // wall clock, ms since the Unix epoch
  std::string_view label;  // a static text naming what failed
  std::string detail;      // at most 200 characters
  bool operator==(const LogLine&) const = default;
};

inline constexpr size_t kRingSize = 256;
inline constexpr size_t kDetailChars = 200;

// Records `detail` (already rendered) under `label`. `label` must outlive the
// process: a string literal.
void note_text(std::string_view label, std::string_view detail);

// The display text of a detail: texts as they are, unsigned counts in
// decimal, error codes by their message, anything else by its stream output
// (a fault and a store error write their message for people).
template <class T>
std::string display(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    return std::to_string(v);
  } else if constexpr (std::is_same_v<T, std::error_code>) {
    return v.message();
  } else {
    std::ostringstream os;
    os << v;
    return std::move(os).str();
  }
}

// Records a failure under a fixed label with the display text of `detail`.
template <class T>
void note(std::string_view label, const T& detail) {
  note_text(label, display(detail));
}

// Copies of the ring's entries, oldest first.
std::vector<LogLine> recent_log();

// Whether entries are copied to stderr now: ORVEL_LOG is exactly "1" (nothing
// yet sets the mirror that would copy them whatever it says).
bool mirrored();

}  // namespace orvel_engine::log
