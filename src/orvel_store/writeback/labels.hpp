#pragma once

// The person's own labels (collections of role "custom") and the journal of
// their changes (label_undo), grouped so that one undo covers a rename and
// the renames of the labels nested under it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel_core/json/describe.hpp"
#include "orvel_store/sql.hpp"

namespace orvel_store::labels {

// One journaled label change.
struct LabelChange {
  std::int64_t id = 0;
  std::int64_t grp = 0;
  std::string a;
  std::string kind;  // "create", "rename" or "delete"
  std::string label;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::vector<std::string> members;  // the messages a deleted label carried
  bool operator==(const LabelChange&) const = default;
};
ORVEL_RECORD(LabelChange, id, grp, a, kind, label, before, after, members)

// What a label holds once the pending writes are done.
struct Impact {
  std::uint64_t conversations = 0;
  std::uint64_t messages = 0;
  std::uint64_t only_here = 0;  // conversations in no other inbox, sent, drafts, trash, junk or custom mailbox
  bool operator==(const Impact&) const = default;
};

// Writes one journal row, in `group` or (none) opening a group of its own;
// the row's id.
Result<std::int64_t> journal(Connection& conn, std::optional<std::int64_t> group, std::string_view account,
                             std::string_view kind, std::string_view label, std::optional<std::string_view> before,
                             std::optional<std::string_view> after, const std::vector<std::string>& members,
                             std::int64_t at_ms);

}  // namespace orvel_store::labels
