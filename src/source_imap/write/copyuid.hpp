#pragma once

// The COPYUID response code of a COPY or MOVE: where each copied message
// landed. Its UID sets are kept as ranges, never expanded into lists, so a
// server naming 1:4294967295 costs a few bytes, not gigabytes.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "source_imap/wire/response.hpp"

namespace source_imap::write {

// Inclusive ranges with low <= high, in the order the server wrote them.
using UidRanges = std::vector<std::pair<uint32_t, uint32_t>>;

struct CopyUid {
  uint32_t uidvalidity = 0;
  UidRanges source;
  UidRanges dest;
  bool operator==(const CopyUid&) const = default;
};

// A COPYUID code read; none for any other code or a malformed one. A range
// written high to low ("5:3") is kept ascending.
std::optional<CopyUid> copy_uid(const wire::Code& code);

// The UIDs of a set of nonzero decimal numbers and ranges joined by ",";
// none when the text is not such a set.
std::optional<UidRanges> uid_ranges(std::string_view text);

// For each place the source set (expanded range by range, each ascending)
// holds a UID of `wanted`: `seen(uid, position)`, positions counted from 0.
void for_each_wanted(const UidRanges& source, const std::set<uint32_t>& wanted,
                     const std::function<void(uint32_t, uint64_t)>& seen);

// The expanded set read by position without expanding it.
class UidIndex {
 public:
  explicit UidIndex(const UidRanges& set);
  // The UID at `position`, counted from 0; none past the end.
  std::optional<uint32_t> at(uint64_t position) const;

 private:
  const UidRanges& set_;
  std::vector<uint64_t> starts_;  // the position of each range's first UID
};

}  // namespace source_imap::write
