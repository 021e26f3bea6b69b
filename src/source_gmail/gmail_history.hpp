#pragma once

// What one page of a Gmail account's change history says about each message
// it names: the history walk folds the page's records into one such fact per
// message before it decides what to read. Plain values; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_source/records.hpp"
#include "source_gmail/gmail.hpp"

namespace source_gmail {

// What the records of one history page said about one message.
struct Told {
  // The message's whole label state as a label record gave it.
  struct Snapshot {
    std::string thread;
    std::vector<std::string> labels;  // raw Gmail label ids
    uint64_t history = 0;             // the id of the record that gave them
    bool operator==(const Snapshot&) const = default;
  };
  std::vector<orvel_source::LabelEvent> events;  // in record order
  std::optional<Snapshot> snapshot;
  std::optional<std::string> thread;  // a label record gave the thread but not the labels
  uint64_t label_change = 0;          // the last label record that touched it; 0: none
  uint64_t latest = 0;                // the highest record id that touched it
  bool deleted = false;               // the last record naming it deleted it
  bool added = false;                 // a messagesAdded record named it: it must be read
  bool operator==(const Told&) const = default;
};

namespace history_walk {
// Every users.history.list request: the largest answer taken and its quota cost.
inline constexpr std::uint64_t kHistoryAnswerLimit = 4'194'304;
inline constexpr std::uint32_t kHistoryUnits = 2;
}  // namespace history_walk

// The records of a history page folded into one Told per Gmail message id,
// records in page order and, within one, added, labels added, labels removed,
// deleted. Protocol at the first message id that is not of Gmail's form.
SourceResult<std::map<std::string, Told>> fold_history(std::string_view account,
                                                       const std::vector<History>& records);

}  // namespace source_gmail
