#pragma once

// Calendar arithmetic shared by the clock (time.cpp) and the zone-footer rules
// (time_footer.cpp). Internal to orvel_core::time.

#include <cstdint>

namespace orvel_core::time::detail {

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
