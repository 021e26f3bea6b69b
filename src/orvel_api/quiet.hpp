#pragma once

// Muted conversations and blocked senders.

#include <cstdint>
#include <string>
#include <vector>

#include "orvel_core/json/describe.hpp"

namespace orvel_api::quiet {

struct Muted {
  std::string a;
  std::string conversation;
  int64_t at_ms = 0;
  bool operator==(const Muted&) const = default;
};
ORVEL_RECORD(Muted, a, conversation, at_ms)

// A block applies to every account.
struct Blocked {
  std::string address;  // trimmed, lower case
  std::string name;     // may be empty
  int64_t at_ms = 0;
  bool operator==(const Blocked&) const = default;
};
ORVEL_RECORD(Blocked, address, name, at_ms)

struct Quiet {
  std::vector<Muted> muted;  // newest first
  std::vector<Blocked> blocked;
  bool operator==(const Quiet&) const = default;
};
ORVEL_RECORD(Quiet, muted, blocked)

}  // namespace orvel_api::quiet
