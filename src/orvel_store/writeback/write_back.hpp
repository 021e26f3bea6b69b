#pragma once

// The write-back's role: the write groups a mail action on a scope queues,
// their receipts, undo, batches and summaries, the person's own labels and
// their journal, the local edits of demonstration mail, which queued writes
// go out and what became of them, and an account's write rights. A WriteBack
// is a view over one Store's connection (Store::write_back()); it holds no
// state of its own and lives no longer than the store. The writes run on the
// owner's writable store, the reads on any store.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "orvel_api/mail_box.hpp"
#include "orvel_store/store.hpp"

namespace orvel_api::mail {
struct MailAction;
struct Edit;
}  // namespace orvel_api::mail
// Records of the write summaries (list_outcome.hpp).
namespace orvel_api::list {
struct ActionSummary;
struct ConversationCounts;
}  // namespace orvel_api::list
namespace orvel_source {
struct WritableFolder;
}
// Records of the label journal (writeback/labels.hpp).
namespace orvel_store::labels {
struct LabelChange;
struct Impact;
}  // namespace orvel_store::labels

namespace orvel_store::writeback {

class WriteBack {
 public:
  // `store` reaches the operations of the store's other roles.
  WriteBack(Store& store, Connection& conn) noexcept : store_(store), conn_(conn) {}

  // ---- write groups (write_groups.cpp): the messages an action on a scope
  // touches, queued mail actions, their cancellation and bundles; owner's store ----
  // The Google and IMAP accounts with conversations in `scope`, ascending.
  Result<std::vector<std::string>> scope_accounts(std::string_view scope);
  // The targets statement of `account`: ?1 scope, ?2 account, ?3 conversation.
  Result<std::string> targets_sql_for(std::string_view account);
  // The conversation's message ids an action on `scope` applies to, ascending.
  Result<std::vector<std::string>> scoped_targets(std::string_view scope, std::string_view account,
                                                  std::string_view conversation);
  // Every conversation of the scope with targets, newest first.
  Result<std::vector<std::pair<std::string, std::vector<std::string>>>> scoped_targets_all(
      std::string_view scope, std::string_view account);
  // Whether the write-back treats the account as a Google account.
  Result<bool> google_for_queue(std::string_view account);
  // One action on one conversation as a new write group: its id, none when
  // nothing had to change, Invalid with the refusal when the action was refused.
  Result<std::optional<std::int64_t>> queue_mail(std::string_view account, std::string_view conversation,
                                                 const std::vector<std::string>& entries,
                                                 const orvel_api::mail::MailAction& action, std::int64_t now_ms);
  // One group for several conversations: its id and how many were refused.
  Result<std::optional<std::pair<std::int64_t, std::size_t>>> queue_mail_set(
      std::string_view account, const std::vector<std::pair<std::string, std::vector<std::string>>>& sets,
      const orvel_api::mail::MailAction& action, std::int64_t now_ms);
  // Takes back the group's jobs still queued and marks it undone.
  Result<void> cancel_queued_group(std::int64_t group);
  // Files every group under the first as lead.
  Result<void> bundle(const std::vector<std::int64_t>& groups);
  // The groups filed under `lead`, ascending; the lead alone when none are.
  Result<std::vector<std::int64_t>> bundled(std::int64_t lead);

  // ---- receipts, undo, batches and summaries of queued mail actions
  // (write_undo.cpp, mail_batch.cpp, write_summary.cpp); owner's store ----
  // The group's jobs by job id; Invalid "unknown receipt" when it has none.
  Result<std::vector<orvel_api::mail::Job>> receipt(std::int64_t group);
  // Takes the group back: queued jobs are canceled, compensating jobs for
  // what may have reached the provider go to a new group, whose id this is
  // (none when nothing needed writing). Refuses "cannot undo compensation",
  // "expired or already undone" (24 hours), "cannot undo dependent action",
  // "missing move source"; all or nothing.
  Result<std::optional<std::int64_t>> undo_mail(std::int64_t group, std::int64_t now_ms);
  // Records an undo that writes nothing: with a refusal, the group's open
  // jobs copied as rejected with "rejected:" and the refusal; without, its
  // canceled jobs copied as satisfied. The new group; none when no job qualified.
  Result<std::optional<std::int64_t>> undo_recorded(std::int64_t group, std::int64_t now_ms,
                                                    std::optional<std::string_view> refusal);
  // The account holding each listed conversation id (ids of none are absent).
  Result<std::map<std::string, std::string>> thread_owners(const std::vector<std::string>& conversations);
  // The account's mailbox with the inbox role; none when it has none.
  Result<std::optional<std::string>> account_inbox(std::string_view account);
  // (account, conversation, action) items queued in one transaction, one
  // group per account (bundled under the smallest when several): per item,
  // the lead's id, none when nothing had to change, or the refusal.
  Result<std::vector<Result<std::optional<std::int64_t>>>> queue_mail_batch(
      std::string_view scope,
      const std::vector<std::tuple<std::string, std::string, orvel_api::mail::MailAction>>& items,
      std::int64_t now_ms);
  // bundled(id), the id alone when it leads no bundle.
  Result<std::vector<std::int64_t>> bundled_or_self(std::int64_t group);
  // The five job counts of the group and the groups bundled under it; the
  // conversation counts are left zero.
  Result<orvel_api::list::ActionSummary> action_summary(std::int64_t group);
  // The same for the one group alone.
  Result<orvel_api::list::ActionSummary> op_summary(std::int64_t group);
  // Every (account, conversation) the groups write, counted once under its
  // most advanced job.
  Result<orvel_api::list::ConversationCounts> conversation_summary(const std::vector<std::int64_t>& groups);
  // (account, group, distinct conversations) of each existing group of bundled_or_self.
  Result<std::vector<std::tuple<std::string, std::int64_t, std::uint64_t>>> bulk_parts(std::int64_t group);
  // Lower-cased sender addresses of the account's sent mail with their
  // counts, most frequent first, then by address.
  Result<std::vector<std::pair<std::string, std::uint64_t>>> sent_counts(std::string_view account);

  // ---- the person's own labels and their journal (labels.cpp, labels.hpp) ----
  // The name of the account's custom label `label`; none for any other mailbox.
  Result<std::optional<std::string>> label_name(std::string_view account, std::string_view label);
  // (id, name) of the custom labels whose names begin with `name` and "/", by name.
  Result<std::vector<std::pair<std::string, std::string>>> nested_labels(std::string_view account,
                                                                         std::string_view name);
  // What the label holds once the pending writes are done.
  Result<labels::Impact> label_impact(std::string_view account, std::string_view label);
  // The group's changes not yet undone, newest first; "no such label change" when none.
  Result<std::vector<labels::LabelChange>> label_group(std::int64_t group);
  // Marks the group undone; the rows marked.
  Result<std::int64_t> label_undone(std::int64_t group);
  // A finished change recorded and journaled (in `group`, or a group of its
  // own); the journal row's id. A deletion always opens its own group and
  // journals the messages that carried the label.
  Result<std::int64_t> label_created(std::string_view account, std::string_view label, std::string_view name,
                                     std::optional<std::int64_t> group, std::int64_t at_ms);
  Result<std::int64_t> label_renamed(std::string_view account, std::string_view label, std::string_view old_name,
                                     std::string_view new_name, std::optional<std::int64_t> group,
                                     std::int64_t at_ms);
  Result<std::int64_t> label_deleted(std::string_view account, std::string_view label, std::string_view name,
                                     std::int64_t at_ms);
  // Chooses (or with none withdraws) the IMAP account's mailbox for one of
  // sent, junk, trash, drafts and archive. Refuses "unknown role", "this
  // provider names its own mailboxes", "no such mailbox", "the inbox keeps its role".
  Result<void> set_mailbox_role(std::string_view account, std::string_view role,
                                const std::optional<std::string>& mailbox);

  // ---- local edits of demonstration mail (local_edit.cpp) ----
  // One journaled action over (account, entry) pairs of a list scope, its id;
  // none when nothing changed. Refuses "read-only account" and "no filing
  // destination".
  Result<std::optional<std::int64_t>> local_edit(const std::vector<std::pair<std::string, std::string>>& targets,
                                                 std::string_view scope, const orvel_api::mail::Edit& edit);
  // Restores what the action changed; the (account, conversation) pairs
  // touched, ascending. Refuses "unknown or already undone action" and
  // "newer change prevents undo"; all or nothing.
  Result<std::vector<std::pair<std::string, std::string>>> local_undo(std::int64_t action);

  // ---- which queued writes go out, and what became of them (write_claims.cpp,
  // write_folders.cpp); owner's writable store ----
  // The account's oldest job that may be written now, past job `after`.
  Result<std::optional<orvel_api::mail::Job>> next_write(std::string_view account, std::int64_t after);
  // Up to `limit` like jobs that one provider request can write, led by the
  // job next_write picks; empty when that job cannot be batched. Moves in
  // doubt with witnesses batch only with each other.
  Result<std::vector<orvel_api::mail::Job>> next_batch(std::string_view account, std::size_t limit);
  // Moves in doubt found not to have happened at all: those still in doubt
  // are queued again without their witnesses, to be written like any other.
  Result<void> requeue_unmoved(const std::vector<std::int64_t>& jobs);
  // The jobs still in the state they show, now "sending", as passed in.
  Result<std::vector<orvel_api::mail::Job>> claim_batch(const std::vector<orvel_api::mail::Job>& jobs);
  // Records one job's outcome ("applied", "satisfied", "conflict", "gone",
  // "canceled", "rejected", "uncertain" or "copied-unconfirmed"), with the
  // message's new entry id when it got one, and what follows from it.
  Result<void> finish_write(const orvel_api::mail::Job& job, std::string_view outcome,
                            const std::optional<std::string>& replacement);
  // The same with the text shown for a refusal.
  Result<void> finish_write_reason(const orvel_api::mail::Job& job, std::string_view outcome,
                                   const std::optional<std::string>& replacement,
                                   const std::optional<std::string>& detail);
  // Each job's own outcome, in one transaction.
  Result<void> finish_each(
      const std::vector<std::tuple<orvel_api::mail::Job, std::string, std::optional<std::string>>>& outcomes);
  // One outcome for every job of a batch, in one transaction.
  Result<void> finish_batch(const std::vector<orvel_api::mail::Job>& jobs, std::string_view outcome,
                            const std::optional<std::string>& detail);
  // The account's jobs in "sending".
  Result<std::vector<orvel_api::mail::Job>> sending_jobs(std::string_view account);
  // One job; the no-row error for an unknown id.
  Result<orvel_api::mail::Job> job(std::int64_t id);
  // When the job's group was made, in ms.
  Result<std::int64_t> job_created(const orvel_api::mail::Job& job);
  // The entries of the account's jobs written since `since_ms`.
  Result<std::vector<std::string>> own_recent_writes(std::string_view account, std::int64_t since_ms);
  // The account's last successful pass, in ms; none before its first.
  Result<std::optional<std::int64_t>> last_sync_ms(std::string_view account);
  // Whether any of the account's jobs is still live.
  Result<bool> mail_pending(std::string_view account);
  // The entries whose label changes still wait for the server's echo.
  Result<std::vector<std::string>> labels_due(std::string_view account);
  // The account's writable folders whose collection still exists, by box id.
  Result<std::vector<orvel_source::WritableFolder>> flag_folders(std::string_view account);
  // Replaces the account's writable folders with `folders` unless they are
  // already equal position by position; whether they were replaced. The
  // account needs its write_policy row (callers check that first).
  Result<bool> refresh_write_folders(std::string_view account,
                                     const std::vector<orvel_source::WritableFolder>& folders);

  // ---- write rights (write_rights.cpp); reads only, no transaction, any store ----
  // The account's write rights. A right that is not granted is left empty or
  // false; only an unknown account, SQL errors and an unreadable peer catalog
  // ("page data") fail.
  Result<orvel_api::mail::WriteRights> write_rights(std::string_view account);
  // Whether the account's IMAP write-back is configured (it has a write_policy row).
  Result<bool> policy_enabled(std::string_view account);

 private:
  Store& store_;
  Connection& conn_;
};

}  // namespace orvel_store::writeback
