#pragma once

// The person's kept answers to calendar invitations, one per account,
// invitation uid and occurrence.

#include <cstdint>
#include <optional>
#include <string>

namespace orvel_store::identity {

struct InviteAnswer {
  std::string answer;  // "ACCEPTED", "TENTATIVE", "DECLINED" as written in the reply
  std::int64_t at_ms = 0;
  std::int64_t sequence = 0;  // the invitation's SEQUENCE when answered
  std::optional<std::int64_t> start_ms;
  std::optional<std::int64_t> end_ms;
  std::string location;
  // The reply's submission; on reading, only while it is held or scheduled.
  std::optional<std::int64_t> held;
  bool operator==(const InviteAnswer&) const = default;
};

}  // namespace orvel_store::identity
