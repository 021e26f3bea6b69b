#pragma once

// The payloads of the engine's commands that change mail or ask about it:
// export, labels, look-up and trash of single messages, snooze, remote images,
// mail actions queued for write-back, local edits, follow-ups, mute and block.
//
// Each payload is a plain record that names its kind (`tag`), so that it
// serves unchanged as an alternative of the command set: read from text, bytes
// or a parsed value by the record layer, in the object form or (from text only)
// the array form of its fields in declared order. An std::optional field takes
// null as absent; a Defaulted field may be left out, and then keeps the value
// given here.
//
// The readers check JSON types only. Label name rules, batch sizes, revisions,
// addresses and whether a named account, label or conversation exists are
// checked where the command is carried out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/followup.hpp"
#include "orvel_api/list.hpp"
#include "orvel_api/list_target.hpp"
#include "orvel_api/list_view.hpp"
#include "orvel_api/mail_action.hpp"
#include "orvel_core/json/describe.hpp"

namespace orvel_api::command {

// ---- single messages, labels, snooze and images ----

// Write a conversation's messages, or one of them, to files in a directory.
// Runs on this device only.
struct ExportMessages {
  static constexpr std::string_view tag = "ExportMessages";
  list::Key key;
  std::optional<std::string> message;  // an entry id; absent: every message
  std::string dir;                     // an existing directory
  bool operator==(const ExportMessages&) const = default;
};
ORVEL_RECORD(ExportMessages, key, message, dir)

struct CreateLabel {
  static constexpr std::string_view tag = "CreateLabel";
  std::string account;
  std::string name;  // "/" separates nested levels; trimmed by the handler
  bool operator==(const CreateLabel&) const = default;
};
ORVEL_RECORD(CreateLabel, account, name)

struct RenameLabel {
  static constexpr std::string_view tag = "RenameLabel";
  std::string account;
  std::string label;  // the custom label's mailbox id
  std::string name;   // the new name
  bool operator==(const RenameLabel&) const = default;
};
ORVEL_RECORD(RenameLabel, account, label, name)

struct DeleteLabel {
  static constexpr std::string_view tag = "DeleteLabel";
  std::string account;
  std::string label;
  bool operator==(const DeleteLabel&) const = default;
};
ORVEL_RECORD(DeleteLabel, account, label)

// How much mail carries a custom label; changes nothing.
struct LabelImpact {
  static constexpr std::string_view tag = "LabelImpact";
  std::string account;
  std::string label;
  bool operator==(const LabelImpact&) const = default;
};
ORVEL_RECORD(LabelImpact, account, label)

// Ask a Gmail account's server for messages and take in what it reports.
struct LookUpMessages {
  static constexpr std::string_view tag = "LookUpMessages";
  std::string account;
  std::optional<std::string> mid;    // a Message-ID header value to search for
  std::vector<std::string> entries;  // Gmail message ids to read back
  bool operator==(const LookUpMessages&) const = default;
};
ORVEL_RECORD(LookUpMessages, account, mid, entries)

// Move single messages to the trash.
struct TrashMessages {
  static constexpr std::string_view tag = "TrashMessages";
  std::string account;
  std::vector<std::string> entries;  // entry ids
  bool operator==(const TrashMessages&) const = default;
};
ORVEL_RECORD(TrashMessages, account, entries)

struct Snooze {
  static constexpr std::string_view tag = "Snooze";
  list::Key key;
  int64_t until_ms = 0;  // when the conversation comes back
  bool operator==(const Snooze&) const = default;
};
ORVEL_RECORD(Snooze, key, until_ms)

// Allow remote images from a sender address or a whole domain.
struct AllowImages {
  static constexpr std::string_view tag = "AllowImages";
  std::string sender;
  std::optional<std::string> account;  // absent: recorded with no account
  std::optional<int64_t> added_ms;     // absent: now
  bool operator==(const AllowImages&) const = default;
};
ORVEL_RECORD(AllowImages, sender, account, added_ms)

// ---- mail actions queued for write-back ----

// One conversation's messages within the list scope in which it was seen.
struct SubmitMail {
  static constexpr std::string_view tag = "SubmitMail";
  list::Key key;
  std::string scope;
  uint64_t revision = 0;  // the projection revision the client's list showed
  mail::MailAction action;
  bool operator==(const SubmitMail&) const = default;
};
ORVEL_RECORD(SubmitMail, key, scope, revision, action)

// A whole list scope, less some of its conversations.
struct SubmitMailAll {
  static constexpr std::string_view tag = "SubmitMailAll";
  std::string scope;
  uint64_t revision = 0;
  mail::MailAction action;
  std::vector<list::Key> except;
  bool operator==(const SubmitMailAll&) const = default;
};
ORVEL_RECORD(SubmitMailAll, scope, revision, action, except)

// Chosen conversations of a list scope.
struct SubmitMailKeys {
  static constexpr std::string_view tag = "SubmitMailKeys";
  std::string scope;
  uint64_t revision = 0;
  mail::MailAction action;
  std::vector<list::Key> keys;
  bool operator==(const SubmitMailKeys&) const = default;
};
ORVEL_RECORD(SubmitMailKeys, scope, revision, action, keys)

// Conversations named by id alone, each looked up to its account.
struct SubmitMailBatch {
  static constexpr std::string_view tag = "SubmitMailBatch";
  bool preview = false;  // tell what would be acted on, act on nothing
  std::string scope;
  std::vector<std::string> conversations;  // 1 to 500, checked by the handler
  std::optional<mail::MailAction> action;  // absent: back to each account's inbox
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"preview", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const SubmitMailBatch&) const = default;
};
ORVEL_RECORD(SubmitMailBatch, preview, scope, conversations, action)

// How often an account has written to each address.
struct SentCounts {
  static constexpr std::string_view tag = "SentCounts";
  std::string account;
  bool operator==(const SentCounts&) const = default;
};
ORVEL_RECORD(SentCounts, account)

// ---- local edits, follow-ups, mute and block ----

// An undoable local edit of a conversation or a stack as seen in a list view.
struct Act {
  static constexpr std::string_view tag = "Act";
  list::Target target;
  list::ViewQuery view;
  uint64_t revision = 0;
  mail::Edit edit;
  bool operator==(const Act&) const = default;
};
ORVEL_RECORD(Act, target, view, revision, edit)

struct FollowUp {
  static constexpr std::string_view tag = "FollowUp";
  followup::FollowTarget target;
  int64_t until_ms = 0;  // when a reply is expected by
  bool operator==(const FollowUp&) const = default;
};
ORVEL_RECORD(FollowUp, target, until_ms)

struct Mute {
  static constexpr std::string_view tag = "Mute";
  list::Key key;
  bool on = false;  // false unmutes
  bool operator==(const Mute&) const = default;
};
ORVEL_RECORD(Mute, key, on)

struct Block {
  static constexpr std::string_view tag = "Block";
  std::string address;  // trimmed by the handler
  std::string name;     // the display name kept with the block
  bool on = false;      // false unblocks
  std::optional<list::Key> from;  // the conversation the block was made from
  bool operator==(const Block&) const = default;
};
ORVEL_RECORD(Block, address, name, on, from)

}  // namespace orvel_api::command
