#pragma once

// Follow-up reminders: a conversation comes back when nobody has answered.

#include <cstdint>
#include <optional>
#include <string>

#include "orvel_core/json/describe.hpp"

namespace orvel_api::followup {

struct FollowUp {
  std::string a;
  std::optional<std::string> conversation;  // none while waiting on an unsent draft
  std::optional<std::string> draft;         // the draft it was set on
  int64_t after_ms = 0;  // a message from someone else after this counts as an answer
  int64_t until_ms = 0;
  int64_t at_ms = 0;
  std::string state;  // "waiting" or "returned"
  std::optional<int64_t> returned_ms;
  bool operator==(const FollowUp&) const = default;
};
ORVEL_RECORD(FollowUp, a, conversation, draft, after_ms, until_ms, at_ms, state, returned_ms)

}  // namespace orvel_api::followup
