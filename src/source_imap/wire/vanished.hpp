#pragma once

// The VANISHED response of QRESYNC (RFC 7162), which the decoder does not
// know: "* VANISHED [(EARLIER)] <uid set>".

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace source_imap::wire {

// A UID set's end written "*".
inline constexpr uint32_t kStar = 0;

struct Vanished {
  bool earlier = false;
  // Each (first, last) as written, either end possibly kStar; a single UID
  // has both ends equal.
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  bool operator==(const Vanished&) const = default;
};

// The response on a line the decoder refused (CRLF included or not); none
// when it is not a well-formed VANISHED response.
std::optional<Vanished> vanished_line(std::string_view raw);

}  // namespace source_imap::wire
