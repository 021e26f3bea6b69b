#pragma once

// What the owner keeps of the re-reads of unreadable messages under way
// (upkeep/unreadable.cpp). Memory only: the retry times live in the store.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace orvel_engine::worker {

struct Rereads {
  std::set<std::string, std::less<>> rereading;  // accounts whose re-read task runs; one task each
  std::vector<std::uint64_t> reread_waiters;     // RetryUnreadable requests waiting for them to end
  unsigned reread_count = 0;                     // messages taken in since the waiters were answered
};

}  // namespace orvel_engine::worker
