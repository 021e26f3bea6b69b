#pragma once

// Why a step of inviting, joining, admitting, offering or pairing was turned
// down: a short lower-case word the asking side reads as {"error": word},
// under an HTTP status.

#include <cstdint>
#include <string>

namespace orvel_server::mesh::join {

struct Refusal {
  std::string word;
  std::uint16_t status = 0;
  bool operator==(const Refusal&) const = default;
};

}  // namespace orvel_server::mesh::join
