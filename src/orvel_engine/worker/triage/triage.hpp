#pragma once

// Triage: snoozes waiting for their account's snooze mailbox to be made.
// The handlers (snoozes, follow-ups, quieting, rules and the screener) are
// in this folder. Owner thread only.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "orvel_api/fault.hpp"
#include "orvel_api/fault_client.hpp"
#include "orvel_api/list.hpp"

namespace orvel_engine::worker {

// The mailbox snoozed mail waits in, on Gmail a label and on IMAP a folder.
inline constexpr std::string_view kSnoozeMailbox = "Snoozed by Orvel";

// The internal request under which the Gmail snooze label is made; nothing
// is answered to it.
inline constexpr std::uint64_t kSnoozeLabelRequest = 0x400000000000000bULL;

// A Snooze command waiting for the snooze mailbox of its account.
struct WaitingSnooze {
  orvel_api::list::Key key;
  std::uint64_t request = 0;
  std::int64_t until_ms = 0;
};

// A refusal the engine decides itself, named by its reason.
inline orvel_api::fault::Fault client_refusal(orvel_domain::statics::Kept reason) {
  return orvel_api::fault::client_fault(orvel_source::FailureKind::Permission, reason);
}

struct Triage {
  // By account, in arrival order; an account has an entry exactly while its
  // snooze mailbox is being made.
  std::map<std::string, std::vector<WaitingSnooze>, std::less<>> pending_snoozes;
};

}  // namespace orvel_engine::worker
