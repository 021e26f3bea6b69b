#include "orvel_store/unmapped_walk.hpp"

#include <string>

namespace orvel_store {

namespace {

std::optional<std::int64_t> setting(Connection& conn, const char* pragma) {
  auto v = conn.query_one<std::int64_t>(std::string("PRAGMA ") + pragma);
  if (!v) return std::nullopt;
  return *v;
}

void set(Connection& conn, const char* pragma, std::int64_t value) {
  (void)conn.batch(std::string("PRAGMA ") + pragma + "=" + std::to_string(value));
}

}  // namespace

UnmappedWalk::UnmappedWalk(Connection& conn) : conn_(conn) {
  mmap_size_ = setting(conn_, "mmap_size");
  cache_size_ = setting(conn_, "cache_size");
  if (mmap_size_ && *mmap_size_ != 0) set(conn_, "mmap_size", 0);
  // Only a cache larger than the walk's, counted in KiB, is made smaller.
  if (cache_size_ && *cache_size_ < -kWalkCacheKiB) {
    set(conn_, "cache_size", -kWalkCacheKiB);
  } else {
    cache_size_.reset();
  }
}

UnmappedWalk::~UnmappedWalk() {
  if (cache_size_) set(conn_, "cache_size", *cache_size_);
  if (mmap_size_ && *mmap_size_ != 0) set(conn_, "mmap_size", *mmap_size_);
}

}  // namespace orvel_store
