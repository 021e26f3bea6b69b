#pragma once

// The progress of running deliveries, shared between the owner and the
// delivery's progress callback.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "orvel_core/task/guarded.hpp"

namespace orvel_engine::worker::outfiles {

// One running delivery: the bytes sent so far and in all.
struct Sending {
  std::uint64_t sent = 0;
  std::uint64_t total = 0;
  bool cancel = false;  // set by the owner; the delivery stops itself
  // The flag the running upload reads before each chunk, set with `cancel`.
  std::shared_ptr<std::atomic<bool>> stop;
  bool operator==(const Sending&) const = default;
};

// Running deliveries by submission id; an entry lives while its delivery runs.
using SendingTable = orvel_core::task::Guarded<std::map<std::int64_t, Sending>>;

}  // namespace orvel_engine::worker::outfiles
