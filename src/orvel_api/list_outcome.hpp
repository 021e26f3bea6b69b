#pragma once

// Split inbox answers, triage facts and the outcomes of actions on mail.

#include <cstdint>
#include <string>
#include <vector>

#include "orvel_api/list.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_core/kept_json.hpp"

namespace orvel_api::list {

using orvel_domain::statics::Kept;

// The counts of one split of an inbox.
struct SplitCount {
  std::string id;    // a built-in section id or a saved split's id
  std::string name;  // its display name
  uint64_t total = 0;
  uint64_t unread = 0;
  bool more = false;         // `total` stopped at its limit
  bool unread_more = false;  // `unread` stopped at its limit
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"more", {}, orvel_core::json::Presence::Defaulted, orvel_core::json::Omit::WhenFalse},
      {"unread_more", {}, orvel_core::json::Presence::Defaulted, orvel_core::json::Omit::WhenFalse}};
  bool operator==(const SplitCount&) const = default;
};
ORVEL_RECORD(SplitCount, id, name, total, unread, more, unread_more)

// The splits one conversation belongs to.
struct SplitMember {
  Key key;
  std::string split;               // the built-in split it falls into
  std::vector<std::string> saved;  // saved splits whose query matches it
  bool operator==(const SplitMember&) const = default;
};
ORVEL_RECORD(SplitMember, key, split, saved)

// Four triage facts of a conversation.
struct ConversationTriage {
  Key key;
  bool last_sender_is_me = false;
  bool awaiting_my_reply = false;
  bool is_automated = false;
  bool has_unsubscribe = false;
  bool operator==(const ConversationTriage&) const = default;
};
ORVEL_RECORD(ConversationTriage, key, last_sender_is_me, awaiting_my_reply, is_automated,
             has_unsubscribe)

// An action's outcome counted by conversation.
struct ConversationCounts {
  uint64_t done = 0;
  uint64_t changed_elsewhere = 0;
  uint64_t refused = 0;
  uint64_t gone = 0;
  uint64_t pending = 0;
  bool operator==(const ConversationCounts&) const = default;
};
ORVEL_RECORD(ConversationCounts, done, changed_elsewhere, refused, gone, pending)

// An action's outcome counted by write job, and by conversation.
struct ActionSummary {
  uint64_t done = 0;
  uint64_t changed_elsewhere = 0;
  uint64_t refused = 0;
  uint64_t gone = 0;
  uint64_t pending = 0;
  ConversationCounts conversations;
  bool operator==(const ActionSummary&) const = default;
};
ORVEL_RECORD(ActionSummary, done, changed_elsewhere, refused, gone, pending, conversations)

// One account's part of an action on many conversations.
struct BulkPart {
  std::string account;
  int64_t op = 0;  // the write group
  uint64_t conversations = 0;
  ActionSummary summary;
  bool operator==(const BulkPart&) const = default;
};
ORVEL_RECORD(BulkPart, account, op, conversations, summary)

// A word of a search query that the search did not use, and why.
struct Rejected {
  std::string token;
  Kept reason;  // "orNeedsText", "badAge", ...
  bool operator==(const Rejected&) const = default;
};
ORVEL_RECORD(Rejected, token, reason)

}  // namespace orvel_api::list
