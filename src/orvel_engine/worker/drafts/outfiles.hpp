#pragma once

// The progress of running deliveries, shared between the owner and the
// delivery's progress callback.

#include <cstdint>
#include <map>

#include "orvel_core/task/guarded.hpp"

namespace orvel_engine::worker::outfiles {

// One running delivery: the bytes sent so far and in all.
struct Sending {
  std::uint64_t sent = 0;
  std::uint64_t total = 0;
  bool cancel = false;  // set by the owner; the delivery stops itself
  bool operator==(const Sending&) const = default;
};

// Running deliveries by submission id; an entry lives while its delivery runs.
using SendingTable = orvel_core::task::Guarded<std::map<std::int64_t, Sending>>;

}  // namespace orvel_engine::worker::outfiles
