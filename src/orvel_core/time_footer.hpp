#pragma once

// What a platform zone asks of the rule in its zone file's footer
// (time_footer.cpp). Internal to orvel_core::time.

#include <cstdint>
#include <optional>

#include "orvel_core/time.hpp"

namespace orvel_core::time::detail {

// The offset at `seconds` by the footer rule of tz's file, for an instant in
// the library's interval from `last_s` (offset `last_offset`) to `end_s`; none
// when that interval is not the open one after the last listed transition,
// when a time is out of the rule's reach, or when the file has no rule.
std::optional<int32_t> zone_footer_offset(const date::time_zone* tz, int64_t last_s, int64_t end_s,
                                          int32_t last_offset, int64_t seconds);

// How the footer rule of tz's file resolves the wall time `local_s`, under the
// same conditions as zone_footer_offset; none also when the rule leaves the
// library's answer standing.
std::optional<Resolution> zone_footer_resolve(const date::time_zone* tz, int64_t last_s,
                                              int64_t end_s, int32_t last_offset, int64_t local_s);

}  // namespace orvel_core::time::detail
