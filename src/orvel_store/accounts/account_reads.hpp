#pragma once

// Records of the per-account reads the directory of accounts shows
// (account_reads.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace orvel_store {

// One mailbox row of a step check: (mailbox id, provider total, provider
// unread, local total, local unread, counts of conversations).
using StepRow = std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, bool>;

// An account's last step check.
struct StoredStepCheck {
  std::int64_t at_ms = 0;
  bool ok = false;
  std::vector<StepRow> rows;  // empty when the stored detail does not read
  bool operator==(const StoredStepCheck&) const = default;
};

// How far an IMAP account's folders have synced.
struct ImapInventory {
  std::uint64_t folders = 0;
  std::uint64_t with_stream = 0;
  std::uint64_t finished = 0;  // a checkpoint and no continuation
  bool operator==(const ImapInventory&) const = default;
};

// The messages stored here and the server's estimate of the account's count.
struct StoredInventory {
  std::uint64_t messages = 0;
  std::optional<std::uint64_t> estimate;
  bool operator==(const StoredInventory&) const = default;
};

// An account's send limits: the attachment bytes one message may carry and
// the message size limit.
struct SendLimits {
  std::uint64_t attachments = 0;
  std::uint64_t message = 0;
  bool operator==(const SendLimits&) const = default;
};

}  // namespace orvel_store
