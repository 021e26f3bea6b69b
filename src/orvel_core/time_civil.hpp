#pragma once

// Calendar arithmetic shared by the clock (time.cpp), the date texts
// (time_parse.cpp) and the zone-footer rules (time_footer.cpp). Internal to
// orvel_core::time.

#include <cstdint>
#include <limits>

namespace orvel_core::time::detail {

inline constexpr int64_t MS_PER_HOUR = 3'600'000;
inline constexpr int64_t MS_PER_MINUTE = 60'000;

// Outside inputs (an instant, a day count) may be anything; saturating keeps
// the far ends at the far ends instead of wrapping around.
inline int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

template <class I>
I floor_div(I a, I b) {
  I q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

template <class I>
I floor_mod(I a, I b) {
  const I r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

struct Ymd {
  int64_t year;
  uint32_t month;
  uint32_t day;
};

// Over 400-year eras of March-based years, so leap days fall at the end.
// Defined for |days| up to about 2^62.
Ymd civil_from_days(int64_t days);

}  // namespace orvel_core::time::detail
