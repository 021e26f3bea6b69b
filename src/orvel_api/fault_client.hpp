#pragma once

// The Provider fault of a refusal this program decides itself, named by its
// reason (the reasons are in orvel_source/reasons.hpp).

#include <cstdint>
#include <optional>

#include "orvel_api/fault.hpp"
#include "orvel_source/reasons.hpp"

namespace orvel_api::fault {

inline Fault client_fault(orvel_source::FailureKind kind, orvel_source::Kept reason,
                          std::optional<std::uint16_t> status = std::nullopt) {
  return Fault::Provider{orvel_source::client_failure(kind, reason, status)};
}

}  // namespace orvel_api::fault
