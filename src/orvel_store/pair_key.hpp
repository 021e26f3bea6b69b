#pragma once

// A pair of texts as one map key: the length prefix keeps pairs apart, so
// ("ab", "c") and ("a", "bc") differ. Pure; any thread.

#include <string>
#include <string_view>

namespace orvel_store {

inline std::string pair_key(std::string_view a, std::string_view b) {
  std::string k = std::to_string(a.size());
  k += ':';
  k += a;
  k += b;
  return k;
}

}  // namespace orvel_store
