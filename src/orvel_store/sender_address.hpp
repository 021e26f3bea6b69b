#pragma once

// How an address from outside is compared with stored ones: without white
// space at either end, its ASCII letters in lower case.

#include <string>
#include <string_view>

#include "orvel_core/unicode.hpp"

namespace orvel_store {

inline std::string sender_address(std::string_view address) {
  std::string out(orvel_core::unicode::trim(address));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

}  // namespace orvel_store
