#pragma once

// The zone module: the time zone database (the date library and the C++
// runtime it needs) is built into a shared module of its own,
// liborvel-zones.so, written beside the programs, and loaded on the first
// question about a zone, so that a command that never renders local time does
// not pay for loading it. The module's one exported function answers the
// table below; the rest of orvel_core asks the database only through it. A
// module whose table differs in version or size is refused.
//
// Without the module no zone name is known and the machine's zone is the zone
// whose offset is always 0, as without a readable zone database.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "orvel_core/module.hpp"

namespace date {
class time_zone;
}

namespace orvel_core::time::zones {

// The module's file name, looked for in the program's own folder only.
inline constexpr const char* kModuleFile = "liborvel-zones.so";
// The name of the module's one exported function (an Entry).
inline constexpr const char* kEntryName = "orvel_zone_operations";
// Raised whenever the table changes.
inline constexpr uint32_t kVersion = 1;

// One interval of a zone's rules: from begin_s up to end_s (seconds since
// 1970-01-01T00:00:00Z), offset_s seconds east of UTC.
struct Span {
  int64_t begin_s = 0;
  int64_t end_s = 0;
  int32_t offset_s = 0;
};

// How a wall time falls in a zone: in one interval (`first`), or in the gap
// or the fold between `first` and `second`.
struct Wall {
  enum class Kind : uint8_t { Unique, Gap, Fold };
  Kind kind = Kind::Unique;
  Span first;
  Span second;
};

// What the module does. Every operation answers for itself and throws nothing.
struct Operations {
  uint32_t version = kVersion;
  uint32_t size = sizeof(Operations);

  // The database zone of that name, or null when the name is unknown or no
  // database can be read.
  const date::time_zone* (*locate)(std::string_view name) = nullptr;
  // The zone /etc/localtime names, or null.
  const date::time_zone* (*current)() = nullptr;
  std::string_view (*name)(const date::time_zone* zone) = nullptr;
  // The interval in force at the instant `seconds`; false when the database
  // cannot tell.
  bool (*at_instant)(const date::time_zone* zone, int64_t seconds, Span* out) = nullptr;
  // How the wall time `local_s` (its seconds read as if UTC) falls; false
  // when the database cannot tell.
  bool (*at_wall)(const date::time_zone* zone, int64_t local_s, Wall* out) = nullptr;
};

// The type of the module's exported function: the table, which lives as long
// as the module.
using Entry = const Operations* (*)();

// ---- in the program ----

// The module as loaded from a folder: its operations, or why there are none.
using Loaded = orvel_core::module::Loaded<Operations>;

// Loads `folder`/liborvel-zones.so and checks its table. A module once loaded
// stays loaded to the end of the process.
Loaded load(const std::filesystem::path& folder);

// The process's module: loaded from the folder of the running program on the
// first call (from any thread), never from anywhere else; later calls give
// the same answer. Null when it cannot be loaded, which is written once to
// standard error.
const Operations* operations();

}  // namespace orvel_core::time::zones
