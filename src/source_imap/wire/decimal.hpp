#pragma once

// Decimal numbers as IMAP servers write them: ASCII digits only, none too
// large for the type.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace source_imap::wire {

// The number `s` spells, with one leading "+" allowed when asked; none for
// no digits, any other byte, or a value the type cannot hold.
template <class N>
constexpr std::optional<N> read_decimal(std::string_view s, bool allow_plus = false) noexcept {
  static_assert(std::is_unsigned_v<N>);
  if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  constexpr N kMax = std::numeric_limits<N>::max();
  // So few digits cannot overflow; only longer numbers need the check.
  const bool short_enough = s.size() <= static_cast<std::size_t>(std::numeric_limits<N>::digits10);
  N n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const N d = static_cast<N>(c - '0');
    if (!short_enough && n > (kMax - d) / 10) return std::nullopt;
    n = static_cast<N>(n * 10 + d);
  }
  return n;
}

}  // namespace source_imap::wire
