#pragma once

// The progress of running deliveries, shared between the owner and the
// delivery's progress callback.

#include <cstdint>
#include <map>
#include <mutex>

namespace orvel_engine::worker::outfiles {

// One running delivery: the bytes sent so far and in all.
struct Sending {
  std::uint64_t sent = 0;
  std::uint64_t total = 0;
  bool operator==(const Sending&) const = default;
};

// Running deliveries by submission id; an entry lives while its delivery runs.
struct SendingTable {
  std::mutex m;
  std::map<std::int64_t, Sending> entries;
};

}  // namespace orvel_engine::worker::outfiles
