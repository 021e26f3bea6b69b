#pragma once

// Label echoes: the label changes this program wrote to Gmail, remembered per
// message and label until the provider confirms them or their time is up, so
// that a lagging sync page does not undo them here.
//
// Every function runs inside the caller's transaction on the writable store's
// connection and keeps no state between calls.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_source/records.hpp"
#include "orvel_store/sql.hpp"

namespace orvel_store::echo {

// One label_due row of a message.
struct Due {
  std::string box;
  std::int64_t j = 0;
  bool desired = false;
  bool operator==(const Due&) const = default;
};

// Collection sets, ordered byte-wise.
using BoxSet = std::set<std::string, std::less<>>;

// Records an expected echo of a write of `field` (only "box:" + a Gmail label
// of this account counts; anything else writes nothing).
Result<void> expect(Connection& conn, std::string_view account, std::string_view entry,
                    std::int64_t j, std::string_view field, bool desired, std::int64_t at_ms);

// expect() for a write job: the echo of job `j` is ordered after whatever a
// peer already recorded for the same message and label. Invalid "label guard
// order" when that order does not fit in 64 bits.
Result<void> expect_label(Connection& conn, std::string_view account, std::string_view entry,
                          std::int64_t j, std::string_view field, bool desired, std::int64_t at_ms);

// The message's expected echoes, ascending j.
Result<std::vector<Due>> due(Connection& conn, std::string_view account, std::string_view entry);

// Whether the message is stored.
Result<bool> here(Connection& conn, std::string_view account, std::string_view entry);

// The read or star value to store for `label` ("UNREAD" or "STARRED"): the
// observed membership while an echo of that label waits, else `fallback`.
bool flag(std::string_view account, const std::vector<Due>& dues, const BoxSet& observed,
          std::string_view label, bool fallback);

// Makes `observed` follow the latest write of every label with pending echoes,
// noting what the provider said on the echo rows.
Result<void> stand(Connection& conn, std::string_view account, std::string_view entry,
                   const std::vector<Due>& dues, BoxSet& observed);

// Whether `boxes` make a sent message: some box is "sent" and none "drafts".
Result<bool> went(Connection& conn, std::string_view account, const BoxSet& boxes);

// A message's read and starred flags as observed or to be stored.
struct Flags {
  bool unread = false;
  bool starred = false;
};

// Writes the message's memberships and flags; whether anything changed. A
// message these memberships make a sent one records its recipients as
// people written to.
Result<bool> put(Connection& conn, std::string_view account, std::string_view entry,
                 const BoxSet& wanted, Flags flags);

// An observation without history; whether anything stored changed.
Result<bool> place(Connection& conn, std::string_view account, std::string_view entry,
                   const std::vector<std::string>& boxes, Flags flags);

// What a Gmail observation carries besides its boxes and label events.
struct Labelled {
  Flags flags;
  bool drop = false;         // end every echo of the message first
  std::int64_t history = 0;  // 0 or less: none
};

// A Gmail observation with its label events.
Result<bool> labels(Connection& conn, std::string_view account, std::string_view entry,
                    const std::vector<std::string>& boxes, Labelled seen_as,
                    const std::vector<orvel_source::LabelEvent>& events);

// Ends the account's echoes whose latest write is over 120 s old, the
// provider's last word winning where it disagrees; with a floor, drops history
// marks at or below it that are over 10 minutes old.
Result<void> settle(Connection& conn, std::string_view account, std::optional<std::int64_t> floor);

// The wall clock in ms since the Unix epoch; 0 before it.
std::int64_t now_ms();

}  // namespace orvel_store::echo
