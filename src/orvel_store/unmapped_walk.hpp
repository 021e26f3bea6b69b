#pragma once

// A walk over much of the profile by a read-only connection whose pages are
// wanted once: while an UnmappedWalk lives, the connection reads the file
// into a small page cache of its own and not through its mapping of the file,
// which it lets go. A mapped walk leaves every page it touched mapped in the
// process, as much of the file as it read, until the mapping is dropped.
// At the end the connection's mapping bound and cache size are set back as
// they were; its next reads map the file again.

#include <cstdint>
#include <optional>

#include "orvel_store/sql.hpp"

namespace orvel_store {

class UnmappedWalk {
 public:
  // The page cache of the walk, KiB.
  static constexpr std::int64_t kWalkCacheKiB = 2048;

  // A setting that cannot be read or changed is left as it stands.
  explicit UnmappedWalk(Connection& conn);
  ~UnmappedWalk();
  UnmappedWalk(const UnmappedWalk&) = delete;
  UnmappedWalk& operator=(const UnmappedWalk&) = delete;

 private:
  Connection& conn_;
  std::optional<std::int64_t> mmap_size_;
  std::optional<std::int64_t> cache_size_;
};

}  // namespace orvel_store
