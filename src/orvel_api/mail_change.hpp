#pragma once

// The notice that one outgoing submission changed, broadcast to every client.
// Only ever written as JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "orvel_core/json/describe.hpp"

namespace orvel_api::mail {

// Either a stored change (`progress` none) or the running delivery's upload
// progress (state "submitting", empty `filing`).
struct OutgoingChange {
  int64_t id = 0;  // the submission
  std::string account;
  std::string state;   // after the change; "removed" when the submission was deleted
  std::string filing;  // after the change (the last one of a deleted submission)
  std::optional<std::pair<uint64_t, uint64_t>> progress;  // bytes uploaded, bytes in all
  bool operator==(const OutgoingChange&) const = default;
};
ORVEL_RECORD(OutgoingChange, id, account, state, filing, progress)

}  // namespace orvel_api::mail
