#pragma once

// Reading command-line values (numbers, instants) with the messages people
// see, and the UTC instant text of row lines.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvel_core/result.hpp"

namespace orvelctl::words {

// A decimal integer: an optional sign ('-' only for signed types) and digits.
// Fails with "cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type" or "number too small to
// fit in target type".
orvel_core::Result<std::int64_t, std::string> parse_i64(std::string_view text);
orvel_core::Result<std::uint64_t, std::string> parse_u64(std::string_view text);
orvel_core::Result<std::uint32_t, std::string> parse_u32(std::string_view text);

// An RFC 3339 instant with its offset: milliseconds since 1970 and the offset
// east of UTC in seconds ("Z" is 0). A text without an offset fails with
// "explicit UTC offset required".
struct Instant {
  std::int64_t ms = 0;
  std::int32_t offset_s = 0;
};
orvel_core::Result<Instant, std::string> parse_instant(std::string_view text);

// The instants a row line can show: the years -9999 to 9999 in UTC.
inline constexpr std::int64_t kMinMs = -377'705'023'201'000;
inline constexpr std::int64_t kMaxMs = 253'402'207'200'999;

// `ms` as an RFC 3339 UTC instant with "Z", fractional seconds only when not
// zero and with the fewest digits; the range error outside kMinMs..kMaxMs.
orvel_core::Result<std::string, std::string> utc_text(std::int64_t ms);

// Whether `word` stands among `words` (strings or views).
template <class Words>
bool has_word(const Words& words, std::string_view word) {
  return std::ranges::find(words, word) != std::ranges::end(words);
}

// `text` in double quotes with `"`, `\` and control characters escaped, as the
// output lines give texts. (Not named `quoted`: for a std::string argument
// std::quoted would be the better match and escape only `"` and `\`.)
std::string in_quotes(std::string_view text);

}  // namespace orvelctl::words
