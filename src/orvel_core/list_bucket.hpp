#pragma once

// The date headings of the mail list: which group heading an instant falls under.

#include <cstdint>
#include <string>

#include "orvel_core/time.hpp"

namespace orvel_core::list {

// "Today", "Yesterday", "Earlier this week", "Earlier this month", or the
// month heading of ms (also for instants from tomorrow on). The week begins on
// formats().week_start. Equal texts head one group, so the text decides the grouping.
std::string bucket(const time::LocalClock& clock, int64_t ms);

// The heading the list pages put above each group of rows; the same as bucket.
std::string date_heading(const time::LocalClock& clock, int64_t ms);

}  // namespace orvel_core::list
