#pragma once

// The sending role: send checks and the default sender, where an accepted
// check is looked for, compose drafts with their attachment lists and server
// copies, submissions and their states, timed sends, deliveries and their
// outcomes, held sends and carried drafts. An Outbox is a view over one
// Store's connection (Store::outbox()); it holds no state of its own and
// lives no longer than the store. The writes run on the owner's writable
// store, the reads on any store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_store/store.hpp"

// Records of the compose drafts (orvel_mail/compose.hpp) and a message's compose headers.
namespace orvel_mail {
struct Draft;
struct Fields;
struct DraftAttachment;
struct Origin;
}  // namespace orvel_mail
namespace orvel_source {
struct MailHeaders;
struct SentLook;
struct SendFailure;
}  // namespace orvel_source
namespace orvel_api::mail {
struct Outgoing;
}

namespace orvel_store {

// A server draft (sending/drafts_compose.hpp), a draft's server copy
// (sending/draft_remote.hpp) and the records of submissions and deliveries
// (sending/submissions.hpp, submission.hpp).
namespace drafts {
struct ProviderDraft;
}
namespace draft_remote {
struct DraftRemote;
}
namespace submissions {
struct Hold;
struct CheckSent;
}  // namespace submissions
namespace submission {
struct Payload;
struct Copies;
}  // namespace submission

// An attachment still being copied from a stored message part.
struct FetchingAttachment {
  std::string draft;
  std::string attachment;
  std::string account;
  std::string message;
  std::string part;
};

namespace sending {

class Outbox {
 public:
  // `store` reaches the operations of the store's other roles.
  Outbox(Store& store, Connection& conn) noexcept : store_(store), conn_(conn) {}

  // ---- send checks and the default sender (send_checks.cpp); owner's writable store ----
  // Whether the account's send-as list is due for a refresh: none recorded
  // within the last 900,000 ms before `now_ms`.
  Result<bool> aliases_due(std::string_view account, std::int64_t now_ms);
  // Stores `address` as the account's default sender, which must be one of
  // its verified send-as identities ignoring ASCII case ("from not verified"
  // otherwise); none removes the stored default.
  Result<void> set_default_from(std::string_view account, const std::optional<std::string>& address);
  // Whether the account has unsent mail: held, scheduled, or on its way.
  Result<bool> sends_pending(std::string_view account);
  // The newest confirmed, accepted first check from `from` to `to`: its
  // submission id and Message-ID; "no confirmed check for these accounts".
  Result<std::pair<std::int64_t, std::string>> checked_root(std::string_view from, std::string_view to);

  // ---- where an accepted send check is looked for (send_check_copies.cpp) ----
  // The id of the account's Sent mailbox: its outgoing settings' `sent`, the
  // one "sent" mailbox when that is empty, and without outgoing settings its
  // one mailbox with the role ("unique mailbox role required" otherwise).
  Result<std::string> sent_box(std::string_view account);
  // The one mailbox with the role "sent"; the empty text for none or several.
  Result<std::string> imap_sent_box(std::string_view account);
  // The account's one stored message with exactly Message-ID `mid` in mailbox
  // `box`, its own outgoing records left out: (entry, conversation), none, or
  // "ambiguous sent copy" for two.
  Result<std::optional<std::pair<std::string, std::string>>> local_match(std::string_view account,
                                                                         std::string_view mid, std::string_view box);
  // Marks an accepted send check confirmed and publishes; "invalid send check"
  // for any other submission, nothing changed.
  Result<void> confirm_check(std::int64_t id);
  // The recipient addresses submission `id` goes out to; the no-row error.
  Result<std::vector<std::string>> submission_envelope(std::int64_t id);
  // The accepted check messages of `accounts` (of all when empty), by id:
  // those whose subject carries a check token.
  Result<std::vector<submissions::CheckSent>> check_sent(const std::vector<std::string>& accounts);
  // The stored copies of accepted check messages that are not in a trash
  // mailbox, in any of the person's accounts: by account, entries ascending.
  Result<std::vector<std::pair<std::string, std::vector<std::string>>>> check_copies();
  // Cancels every held or scheduled check message and delivery diagnostic; how many.
  Result<std::int64_t> cancel_held_checks();

  // ---- a draft's server copy (draft_remote.cpp); reads only, any store ----
  // The record of draft `id`; none when it has no row.
  Result<std::optional<draft_remote::DraftRemote>> draft_remote(std::string_view id);

  // ---- compose drafts and their attachment lists (drafts_compose.cpp); owner's writable
  // store. Refusals: "stale draft" (the revision is not the stored one), "draft exceeds
  // limits", "invalid compose data", "discard undo expired", "no such attachment" ----
  // Stores a new draft at revision 1.
  Result<void> save_new_draft(const orvel_mail::Draft& draft);
  // The stored draft; the no-row error when there is none.
  Result<orvel_mail::Draft> draft(std::string_view id);
  // The account's draft ids in the order their rows were stored.
  Result<std::vector<std::string>> drafts(std::string_view account);
  // Saves the fields (and, when given, the quote, appended to the body) over
  // revision `revision`; the saved draft at revision + 1.
  Result<orvel_mail::Draft> save_draft_parts(std::string_view id, std::int64_t revision,
                                             const orvel_mail::Fields& fields,
                                             const std::optional<std::string>& from,
                                             const std::optional<std::string>& quote);
  Result<orvel_mail::Draft> save_draft(std::string_view id, std::int64_t revision,
                                       const orvel_mail::Fields& fields,
                                       const std::optional<std::string>& from);
  // Moves the draft at `revision` aside for 10 s from `at` (ms), in one transaction.
  Result<void> discard_draft_at(std::string_view id, std::int64_t revision, std::int64_t at);
  // Brings back a draft discarded at `revision` while its window is open.
  Result<orvel_mail::Draft> undo_discard(std::string_view id, std::int64_t revision, std::int64_t now);
  // Whether a draft in conflict (or deleted on the server) now keeps its local version.
  Result<bool> draft_keep_local(std::string_view id);
  Result<bool> has_compose_headers(std::string_view account, std::string_view entry);
  // Stores the compose headers fetched for a message.
  Result<void> remember_headers(std::string_view account, std::string_view entry,
                                const orvel_source::MailHeaders& headers);
  // The parent facts a reply or forward is made from; none without compose
  // headers; "hydrate original first" while the body is not stored.
  Result<std::optional<orvel_mail::Origin>> origin(std::string_view account, std::string_view entry);
  // Whether a draft of this id went into a submission.
  Result<bool> draft_gone_out(std::string_view id);
  // A whole draft carried by an agent: inserted, or written over a stored one
  // that is not newer; the draft as stored after.
  Result<orvel_mail::Draft> put_carried_draft(const orvel_mail::Draft& draft);
  // The server draft that the account's message `entry` is (drafts_compose.hpp);
  // "not a provider draft", "hydrate original first" while its body is not stored.
  Result<drafts::ProviderDraft> provider_draft(std::string_view account, std::string_view entry);
  // The local draft that continues the server draft, while it exists.
  Result<std::optional<std::string>> continuation(std::string_view account, std::string_view entry);
  Result<void> link_continuation(std::string_view id, std::string_view account, std::string_view entry);
  // Each list change raises the revision by one; "tooManyAttachments" at 100.
  Result<orvel_mail::Draft> add_attachment(std::string_view id, const orvel_mail::DraftAttachment& attachment);
  Result<orvel_mail::Draft> remove_attachment(std::string_view id, std::string_view attachment);
  // "every attachment once" when `ids` leaves one out.
  Result<orvel_mail::Draft> reorder_attachments(std::string_view id, const std::vector<std::string>& ids);
  // A fetching attachment settled as `settled` (matched by its id) says:
  // Failed, or Ready with its blob, digest, size and a found type for an
  // unknown one; the draft as stored after, or none when the draft, the row
  // or its fetching state is gone or the draft changed underneath.
  Result<std::optional<orvel_mail::Draft>> settle_attachment(std::string_view id,
                                                             const orvel_mail::DraftAttachment& settled);

  // ---- submissions and their states (submissions.cpp); owner's writable store. Refusals:
  // "stale draft", "hold ended", "not waiting for send anyway", "not waiting to be sent" ----
  // Deletes the draft at its revision and stores it as a held submission, in one transaction.
  Result<orvel_api::mail::Outgoing> hold_submission(const orvel_mail::Draft& draft, const submissions::Hold& hold);
  // The submission; the no-row error when there is none.
  Result<orvel_api::mail::Outgoing> outgoing(std::int64_t id);
  // The account's live submissions and its 128 newest of any state, highest id first.
  Result<std::vector<orvel_api::mail::Outgoing>> outgoing_list(std::string_view account);
  // Cancels a held or scheduled submission (not one relayed for another
  // device) and stores its draft again; the restored draft.
  Result<orvel_mail::Draft> undo_send(std::int64_t id, std::int64_t now_ms);
  // Cancels a held or scheduled submission without its draft; whether one was moved.
  Result<bool> discard_held_send(std::int64_t id);
  // A rejected submission that may have been sent elsewhere becomes held, due `now_ms`.
  Result<void> send_anyway(std::int64_t id, std::int64_t now_ms);

  // ---- timed sends (scheduled_sends.cpp); owner's writable store ----
  // A held or scheduled submission becomes scheduled at `at_ms`.
  Result<void> schedule_submission(std::int64_t id, std::int64_t at_ms);
  // The scheduled submission becomes held, due `now_ms`; whether it was still scheduled.
  Result<bool> release_scheduled(std::int64_t id, std::int64_t now_ms);
  // The scheduled submissions due by `now_ms`, earliest due first, then by id.
  Result<std::vector<std::int64_t>> scheduled_due(std::int64_t now_ms);
  // The earliest due of a scheduled submission.
  Result<std::optional<std::int64_t>> next_scheduled();

  // ---- delivering submissions and recording their outcomes (deliveries.cpp, deliveries.hpp);
  // owner's writable store. Refusals: "stale submission", "retry unavailable" ----
  // What delivery needs of the submission; the no-row error without one.
  Result<submission::Payload> payload(std::int64_t id);
  // The account's next submission that needs delivery work at `now_ms`: a
  // due held one first, then one uncertain or with a filing to finish.
  Result<std::optional<std::int64_t>> next_submission(std::string_view account, std::int64_t now_ms);
  // A due held submission becomes "submitting", not yet handed over;
  // whether it did.
  Result<bool> claim_submission(std::int64_t id, std::int64_t now_ms);
  // A claimed submission is about to leave (its DATA, its upload): from now
  // on an interruption leaves it "uncertain" instead of sending it again.
  // False when it is no longer claimed (withdrawn, put back, settled).
  Result<bool> handing(std::int64_t id);
  // Set the state or the filing as given, unguarded.
  Result<void> send_state(std::int64_t id, std::string_view state);
  Result<void> filing_state(std::int64_t id, std::string_view filing);
  // An unconfirmed submission is held again, due 10 s after `now_ms`.
  Result<void> rehold(std::int64_t id, std::int64_t now_ms);
  // What the submission leaves behind on the server; reads only.
  Result<submission::Copies> submission_copies(std::int64_t id);
  // The server took the message: the submission is accepted with `filing`
  // and its local sent copy stored in `sent_box` (none when empty), merged
  // at once with the server's copy when that is stored already.
  Result<void> accepted(std::int64_t id, const std::optional<std::string>& remote_entry, std::string_view thread,
                        std::string_view sent_box, std::string_view filing, std::int64_t now_ms);
  // A submission stopped while it was being handed over; its draft is back.
  Result<orvel_mail::Draft> cancel_submitting(std::int64_t id);
  // Refused for good with `failure`; the draft is back unless it was relayed.
  Result<void> reject_submission(std::int64_t id, const orvel_source::SendFailure& failure);
  // Refused because the message may have gone out (or went out) from elsewhere.
  Result<void> refuse_maybe_sent(std::int64_t id, const std::optional<std::string>& entry);
  Result<void> refuse_sent_elsewhere(std::int64_t id, const std::optional<std::string>& entry);
  // What a sent message showed of the account's server: 1 the program
  // appends copies, 2 the server files them; kept only while not yet learned.
  Result<void> learned_filing(std::int64_t id, std::uint8_t append_copy);

  // ---- drafts' server copies as saves begin and end, continued drafts and the
  // cleanup of server copies (draft_saves.cpp); owner's writable store ----
  // Marks a save of draft `id` running with the copy's Message-ID and marker;
  // the row is made when missing.
  Result<void> draft_save_begin(std::string_view id, std::string_view account, std::string_view mid,
                                std::optional<std::string_view> marker);
  // A finished save: the copy recorded, the draft linked to it (or, when the
  // draft is gone, the copy queued for deletion), an older copy's stored
  // message taken out. Not one transaction; repeating it is harmless.
  Result<void> draft_saved(std::string_view id, std::string_view account, std::string_view server,
                           std::string_view entry, std::int64_t saved_rev, std::int64_t saved_ms);
  // Sets the state; 'waiting' counts an attempt. An absent `remote_ms` keeps
  // the stored one, an absent `reason` or `next_ms` clears it.
  Result<void> draft_state(std::string_view id, std::string_view state, std::optional<std::string_view> reason,
                           std::optional<std::int64_t> remote_ms, std::optional<std::int64_t> next_ms);
  Result<void> draft_conflict(std::string_view id, std::int64_t remote_ms, std::optional<std::string_view> other);
  // The draft went out from elsewhere: it and its link go, the record says 'sent'.
  Result<void> draft_sent_elsewhere(std::string_view id);
  // (draft id, account) of every draft newer than its saved copy whose copy is not stopped.
  Result<std::vector<std::pair<std::string, std::string>>> drafts_to_save();
  // The server draft entry a local draft continues, and what was remembered
  // of it: its Message-ID, its subject, To addresses and date.
  Result<std::optional<std::string>> continued_entry(std::string_view id);
  Result<std::optional<std::string>> continued_mid(std::string_view id);
  Result<std::optional<orvel_source::SentLook>> continued_look(std::string_view id);
  // The conversation when it holds a message that is neither a draft nor a
  // continued server draft; none otherwise, or when none is given.
  Result<std::optional<std::string>> usable_thread(std::string_view account,
                                                   const std::optional<std::string>& conversation);
  // At most 50 server draft entries of the account whose deletion is due, in entry order.
  Result<std::vector<std::string>> draft_cleanup_due(std::string_view account, std::int64_t now_ms);
  // The server copy is gone: its stored message, cleanup row and link go.
  Result<void> finish_draft_cleanup(std::string_view account, std::string_view entry);
  // Every attachment still fetching from a stored message part.
  Result<std::vector<FetchingAttachment>> fetching_attachments();

  // ---- held sends and carried drafts (held_sends.cpp, drafts_compose.cpp) ----
  // Ends the account's held sends on the caller's transaction (no
  // transaction or publish of its own): each 'held' submission's draft goes
  // back into the drafts (an existing draft of that id stays as it is) and
  // the submission becomes 'canceled'; a 'submitting' one becomes
  // 'uncertain'. Invalid "invalid compose data" for a held draft that does
  // not read, with nothing changed by this call.
  Result<void> stop_held(std::string_view account);
  // The stored draft `id`; none when no row has that id. Invalid "invalid
  // compose data" when its data does not read.
  Result<std::optional<orvel_mail::Draft>> carried_draft(std::string_view id);

 private:
  Store& store_;
  Connection& conn_;
};

}  // namespace sending

}  // namespace orvel_store
