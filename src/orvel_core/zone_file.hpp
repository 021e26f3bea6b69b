#pragma once

// The machine's zone read from its one zone file, without loading the zone
// database: a zone name is found in the zoneinfo folder the way the database
// lists it, and a zone file's transitions are kept the way the zone library
// keeps them, so that an offset read here is the one the library (with the
// footer rule after its last transition) gives. Where the library might
// answer otherwise, the answer is left to it. Internal to orvel_core::time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel_core::time::detail {

// A zone's transitions: from at[i] on, the offset is offsets[i] seconds east
// of UTC. The first begins before any instant a clock asks about.
struct ZoneFile {
  std::vector<int64_t> at;
  std::vector<int32_t> offsets;
  std::optional<std::string> footer;  // the POSIX TZ rule after the last transition
};

// The zone whose offset is always 0.
ZoneFile zero_zone();

// The transitions of TZif data; none for data the library might read some
// other way: not well-formed TZif of a known version, leap seconds, no types.
std::optional<ZoneFile> parse_zone_file(std::string_view data);

// The offset at `seconds` by the library's interval holding it, or by the
// footer rule in the open interval after the last transition.
int32_t zone_file_offset(const ZoneFile& zone, int64_t seconds);

// Where a zone stands without the database.
struct FoundZone {
  enum class Kind : uint8_t {
    Missing,  // no zone of the database: the offset is 0
    File,     // the zone of `file`
    Unsure,   // only the database can tell
  };
  Kind kind = Kind::Unsure;
  ZoneFile file;
};

// A database name ("Europe/London"): missing when the database does not list
// it, its file's transitions when that file reads as TZif.
FoundZone named_zone(std::string_view name);

// The zone the /etc/localtime link names, found as the library finds it;
// unsure when /etc/localtime is not a link or the library might read the
// link itself instead of where it leads.
FoundZone linked_local_zone();

}  // namespace orvel_core::time::detail
