#include "orvel_core/list_bucket.hpp"

namespace orvel_core::list {

std::string bucket(const time::LocalClock& clock, int64_t ms) {
  const int64_t today = clock.day_of(clock.now_ms);
  const auto start = [&](int64_t day) { return clock.instant(day, 0, 0); };
  if (ms >= start(today + 1)) return clock.month_heading(ms);
  if (ms >= start(today)) return "Today";
  if (ms >= start(today - 1)) return "Yesterday";

  const time::Civil now = clock.civil(clock.now_ms);
  const uint32_t week_start = time::formats().week_start % 7;
  const int64_t into_week = (int64_t{now.weekday} + 7 - week_start) % 7;
  if (ms >= start(today - into_week)) return "Earlier this week";
  if (ms >= start(time::days_from_civil(now.year, now.month, 1))) return "Earlier this month";
  return clock.month_heading(ms);
}

std::string date_heading(const time::LocalClock& clock, int64_t ms) { return bucket(clock, ms); }

}  // namespace orvel_core::list
