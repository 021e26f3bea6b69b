#pragma once

// What the list's tests make their members and devices from: fresh server
// identities, a device entry for a key, and ids in order.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "orvel_mesh/identity.hpp"
#include "orvel_mesh/list/records.hpp"

namespace orvel_mesh::list::testing {

// A new server identity.
inline identity::Identity fresh() { return std::move(identity::Identity::generate()->identity); }

// The entry of a device with `key`, vouched for by `by`.
inline Device paired(const PublicKey& key, const identity::Identity& by, std::string name = "Phone") {
  return {.id = device_id(key), .name = std::move(name), .key = key, .added_by = by.id(), .added_ms = 20,
          .removed_ms = std::nullopt};
}

inline std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace orvel_mesh::list::testing
