#pragma once

// The spans of the flag pass of a quick plan.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace source_imap {

// The most stored UIDs one CHANGEDSINCE fetch spans.
inline constexpr std::size_t kQuickRangeUids = 50000;

// Cuts 1..top into consecutive (first, last) ranges that each hold at most
// kQuickRangeUids of the ascending `uids` (those above top are not counted).
// Empty when top is 0.
std::vector<std::pair<uint32_t, uint32_t>> quick_ranges(std::span<const uint32_t> uids,
                                                        uint32_t top);

}  // namespace source_imap
