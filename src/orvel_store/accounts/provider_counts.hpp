#pragma once

// Records of the provider counts kept for settling (provider_counts.cpp).

#include <cstdint>
#include <string>

namespace orvel_store {

// What the provider said a mailbox holds: conversations or messages.
struct ProviderCount {
  std::string place;
  std::uint64_t total = 0;
  std::uint64_t unread = 0;
  bool conversations = false;
  bool operator==(const ProviderCount&) const = default;
};

}  // namespace orvel_store
