#pragma once

// What a platform zone asks of the rule in its zone file's footer
// (time_footer.cpp). Internal to orvel_core::time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvel_core/time.hpp"

namespace orvel_core::time::detail {

// The zone library ends the interval after a zone's last listed transition far
// beyond any year a clock asks about; this is 10000-01-01T00:00:00Z.
inline constexpr int64_t OPEN_END_S = 253'402'300'800;

// The counts of a TZif header.
struct TzifCounts {
  uint64_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

// The counts of the TZif header at `at` with times of `time_size` bytes, and
// the size of the header with its data block; none when there is no TZif
// header there or the block runs past the data.
std::optional<std::pair<TzifCounts, size_t>> tzif_block(std::string_view data, size_t at, size_t time_size);

// The whole file, when it can be read and is small enough to be a zone file.
std::optional<std::string> read_zone_file(const std::string& path);

// The folder the zone library reads its zones from, found the way it finds it.
const std::string& zoneinfo_dir();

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
