#pragma once

// Records of the timed triage turns: what the quiet scan found among new
// mail, and the new senders' mail the screener may hold.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_store/sql.hpp"

namespace orvel_store::quiet {

// New messages of one conversation that fall under a mute or a block.
struct QuietHit {
  std::string a;
  std::string conversation;
  std::vector<std::string> messages;  // in message-row order
  bool blocked = false;               // true: to the trash; false: muted, archived
  bool operator==(const QuietHit&) const = default;
};

// Whether a message whose To and Cc addresses are `recipients` was written
// to the person alone: it names at least one address and only addresses of
// `own`. Both are compared trimmed and in lower case.
bool to_person_alone(const std::vector<std::string>& recipients, const std::vector<std::string>& own);

// The same of stored message `entry` by its To and Cc recipients; one
// without an address is somebody else.
Result<bool> to_person_alone(Connection& conn, std::string_view account, std::string_view entry,
                             const std::vector<std::string>& own);

}  // namespace orvel_store::quiet

namespace orvel_store::screener {

// An arrival the screener may hold: the newest arrival of its conversation,
// from a sender the person never dealt with.
struct Held {
  std::string a;
  std::string conversation;
  std::string entry;
  std::string sender;    // trimmed, lower case
  bool refused = false;  // the person said no to the sender
  bool operator==(const Held&) const = default;
};

// One page of candidate arrivals and the arrival number to go on from.
struct ScreenPage {
  std::vector<Held> held;
  std::int64_t next = 0;
  bool full = false;
};

// The (account, sender) pairs of mail older than the screener, found in the
// message rows up to `newest`.
struct SendersBefore {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::int64_t newest = 0;
};

}  // namespace orvel_store::screener
