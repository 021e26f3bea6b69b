#pragma once

// The payloads of the engine's compose and send commands: writing drafts and
// their lifecycle, sending, attaching, saving attachments, send checks,
// invitations and unsubscribing, and drafting by the agent server.
//
// Each payload is a plain record that names its kind (`tag`), so that it
// serves unchanged as an alternative of the command set: read from text, bytes
// or a parsed value by the record layer, in the object form or (from text only)
// the array form of its fields in declared order. An std::optional field takes
// null as absent; a Defaulted field may be left out, and then keeps the value
// given here.
//
// The readers check JSON types only (and that `bytes` is canonical base64).
// UUIDs, revisions, times, limits, names, paths and whether a named account,
// draft, message or part exists are checked where the command is carried out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/bytes.hpp"
#include "orvel_api/list.hpp"
#include "orvel_api/reader_choices.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_mail/draft.hpp"
#include "orvel_mail/invite.hpp"

namespace orvel_api::command {

// ---- send checks ----

// Run a whole send check in the background, answering when it has ended.
// Runs on this device only.
struct RunSendCheck {
  static constexpr std::string_view tag = "RunSendCheck";
  std::string from;  // account references: an account id, or a peer account's id or name
  std::string to;    // may name the same account as `from`
  bool reply = false;  // `to` answers the last confirmed check from `from`
  bool operator==(const RunSendCheck&) const = default;
};
ORVEL_RECORD(RunSendCheck, from, to, reply)

// Make the check message and hold it for sending. Runs on this device only.
struct BeginSendCheck {
  static constexpr std::string_view tag = "BeginSendCheck";
  std::string from;
  std::string to;
  bool reply = false;
  bool operator==(const BeginSendCheck&) const = default;
};
ORVEL_RECORD(BeginSendCheck, from, to, reply)

// ---- writing drafts ----

// Start a draft; with an `id`, one whose id and revision the caller carries.
struct BeginDraft {
  static constexpr std::string_view tag = "BeginDraft";
  std::optional<std::string> from;  // absent: the engine chooses the sender
  std::string account;
  orvel_mail::Mode mode = orvel_mail::Mode::New;
  std::optional<std::string> parent;  // the stored message answered or forwarded
  // The caller's UUID for the draft; may also be left off the array form.
  std::optional<std::string> id;
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"id", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const BeginDraft&) const = default;
};
ORVEL_RECORD(BeginDraft, from, account, mode, parent, id)

// Store a whole draft that the caller carries, at the caller's revision.
struct PutDraft {
  static constexpr std::string_view tag = "PutDraft";
  std::string id;  // the caller's UUID
  std::string account;
  orvel_mail::Mode mode = orvel_mail::Mode::New;
  std::optional<std::string> parent;
  std::optional<std::string> from;
  int64_t revision = 0;
  orvel_mail::Fields fields;  // the written text, without the quote
  std::string quote;          // "" for none
  bool operator==(const PutDraft&) const = default;
};
ORVEL_RECORD(PutDraft, id, account, mode, parent, from, revision, fields, quote)

// Save an edit with the written text and the quoted text apart.
struct SaveDraftParts {
  static constexpr std::string_view tag = "SaveDraftParts";
  std::string id;
  int64_t revision = 0;  // the revision the edit was made on
  orvel_mail::Fields fields;
  std::string quote;
  std::optional<std::string> from;  // absent: keeps the draft's sender
  bool operator==(const SaveDraftParts&) const = default;
};
ORVEL_RECORD(SaveDraftParts, id, revision, fields, quote, from)

// Save an edit whose body holds the quoted text too.
struct SaveDraft {
  static constexpr std::string_view tag = "SaveDraft";
  std::optional<std::string> from;  // absent: keeps the draft's sender
  std::string id;
  int64_t revision = 0;
  orvel_mail::Fields fields;
  bool operator==(const SaveDraft&) const = default;
};
ORVEL_RECORD(SaveDraft, from, id, revision, fields)

// ---- a draft's lifecycle ----

// Open a draft found on a provider as a local draft.
struct ContinueDraft {
  static constexpr std::string_view tag = "ContinueDraft";
  std::string account;
  std::string entry;  // the stored message entry of the provider draft
  bool operator==(const ContinueDraft&) const = default;
};
ORVEL_RECORD(ContinueDraft, account, entry)

// Bring back a draft discarded at this revision.
struct UndoDiscardDraft {
  static constexpr std::string_view tag = "UndoDiscardDraft";
  std::string id;
  int64_t revision = 0;
  bool operator==(const UndoDiscardDraft&) const = default;
};
ORVEL_RECORD(UndoDiscardDraft, id, revision)

// The drafts list.
struct DraftRows {
  static constexpr std::string_view tag = "DraftRows";
  std::optional<std::string> account;  // absent: every account's drafts
  uint64_t limit = 0;
  bool operator==(const DraftRows&) const = default;
};
ORVEL_RECORD(DraftRows, account, limit)

// Discard a draft, with a short window to undo.
struct DiscardDraft {
  static constexpr std::string_view tag = "DiscardDraft";
  std::string id;
  int64_t revision = 0;  // the revision the client last saw
  bool operator==(const DiscardDraft&) const = default;
};
ORVEL_RECORD(DiscardDraft, id, revision)

// Save a draft's server copy now.
struct FlushDraft {
  static constexpr std::string_view tag = "FlushDraft";
  std::string id;
  bool operator==(const FlushDraft&) const = default;
};
ORVEL_RECORD(FlushDraft, id)

// Keep the local version of a draft in conflict with, or deleted on, the server.
struct ResolveDraft {
  static constexpr std::string_view tag = "ResolveDraft";
  std::string id;
  reader::DraftKeep keep = reader::DraftKeep::Local;
  bool operator==(const ResolveDraft&) const = default;
};
ORVEL_RECORD(ResolveDraft, id, keep)

// ---- sending ----

// Send a draft at a chosen time.
struct SendLater {
  static constexpr std::string_view tag = "SendLater";
  std::string id;
  int64_t revision = 0;
  int64_t at_ms = 0;
  bool operator==(const SendLater&) const = default;
};
ORVEL_RECORD(SendLater, id, revision, at_ms)

// Move a waiting send to another time.
struct Reschedule {
  static constexpr std::string_view tag = "Reschedule";
  int64_t op = 0;  // the outgoing message's submission id
  int64_t at_ms = 0;
  bool operator==(const Reschedule&) const = default;
};
ORVEL_RECORD(Reschedule, op, at_ms)

// Send a draft now, after the undo hold.
struct SendDraft {
  static constexpr std::string_view tag = "SendDraft";
  std::string id;
  int64_t revision = 0;
  bool operator==(const SendDraft&) const = default;
};
ORVEL_RECORD(SendDraft, id, revision)

// ---- attaching ----

// Copy a file of this computer into a draft. Runs on this device only.
struct AttachFile {
  static constexpr std::string_view tag = "AttachFile";
  std::string draft;
  std::string path;  // used unchanged
  std::string name;
  std::optional<std::string> mime;  // absent: chosen from `name`
  bool operator==(const AttachFile&) const = default;
};
ORVEL_RECORD(AttachFile, draft, path, name, mime)

// Attach bytes carried in the command; with an `id`, at most once.
struct AttachBytes {
  static constexpr std::string_view tag = "AttachBytes";
  std::string draft;
  std::string name;
  std::string mime;
  orvel_api::bytes::Bytes bytes;
  // The caller's UUID for the attachment; may also be left off the array form.
  std::optional<std::string> id;
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"id", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const AttachBytes&) const = default;
};
ORVEL_RECORD(AttachBytes, draft, name, mime, bytes, id)

// Attach one part of a stored message, fetched in the background.
struct AttachPart {
  static constexpr std::string_view tag = "AttachPart";
  std::string draft;
  list::Key key;
  std::string message;
  std::string part;
  bool operator==(const AttachPart&) const = default;
};
ORVEL_RECORD(AttachPart, draft, key, message, part)

struct RemoveAttachment {
  static constexpr std::string_view tag = "RemoveAttachment";
  std::string draft;
  std::string id;
  bool operator==(const RemoveAttachment&) const = default;
};
ORVEL_RECORD(RemoveAttachment, draft, id)

struct ReorderAttachments {
  static constexpr std::string_view tag = "ReorderAttachments";
  std::string draft;
  std::vector<std::string> ids;  // every attachment id of the draft once, in the new order
  bool operator==(const ReorderAttachments&) const = default;
};
ORVEL_RECORD(ReorderAttachments, draft, ids)

// ---- saving attachments ----

// Fetch one attachment of a stored message into the attachment cache.
struct Attachment {
  static constexpr std::string_view tag = "Attachment";
  list::Key key;
  std::string message;
  std::string part;
  bool operator==(const Attachment&) const = default;
};
ORVEL_RECORD(Attachment, key, message, part)

// Fetch an attachment and save a copy at a path of this computer. Runs on
// this device only.
struct SaveAttachment {
  static constexpr std::string_view tag = "SaveAttachment";
  list::Key key;
  std::string message;
  std::string part;
  std::string to;  // the new file's full path, used unchanged
  bool overwrite = false;
  bool operator==(const SaveAttachment&) const = default;
};
ORVEL_RECORD(SaveAttachment, key, message, part, to, overwrite)

// Stop the fetch of the `Attachment` or `SaveAttachment` with this request id.
struct CancelAttachment {
  static constexpr std::string_view tag = "CancelAttachment";
  uint64_t request = 0;
  bool operator==(const CancelAttachment&) const = default;
};
ORVEL_RECORD(CancelAttachment, request)

// ---- invitations and unsubscribing ----

struct Unsubscribe {
  static constexpr std::string_view tag = "Unsubscribe";
  list::Key key;
  std::string message;  // the message whose unsubscribe facts are used
  reader::UnsubscribeHow how = reader::UnsubscribeHow::OneClick;
  bool operator==(const Unsubscribe&) const = default;
};
ORVEL_RECORD(Unsubscribe, key, message, how)

// The calendar invitations a message carries.
struct Invitation {
  static constexpr std::string_view tag = "Invitation";
  list::Key key;
  std::string message;
  bool operator==(const Invitation&) const = default;
};
ORVEL_RECORD(Invitation, key, message)

// Answer one invitation of a message with an iTIP REPLY.
struct RespondInvitation {
  static constexpr std::string_view tag = "RespondInvitation";
  list::Key key;
  std::string message;
  std::string uid;  // the event's UID, compared byte for byte
  // Any status reads; only Accepted, Tentative and Declined can be sent.
  orvel_mail::invite::Partstat answer;
  bool operator==(const RespondInvitation&) const = default;
};
ORVEL_RECORD(RespondInvitation, key, message, uid, answer)

// ---- drafting by the agent server ----

// The text of a draft, written in the person's style.
struct WriteDraft {
  static constexpr std::string_view tag = "WriteDraft";
  std::string account;
  std::optional<std::string> conversation;  // absent: a new message
  std::optional<std::string> message;       // absent: up to the conversation's newest
  std::vector<std::string> to;              // empty: the context's recipients
  std::string draft;                        // what the person has written so far
  std::optional<std::string> instruction;
  std::string signature;  // "" for none
  bool operator==(const WriteDraft&) const = default;
};
ORVEL_RECORD(WriteDraft, account, conversation, message, to, draft, instruction, signature)

// Short ready-made replies to a conversation's newest message.
struct SuggestReplies {
  static constexpr std::string_view tag = "SuggestReplies";
  std::string account;
  std::string conversation;
  bool operator==(const SuggestReplies&) const = default;
};
ORVEL_RECORD(SuggestReplies, account, conversation)

}  // namespace orvel_api::command
