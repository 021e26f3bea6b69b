#pragma once

// The owner's mail-actions role: mail submitted on conversations and its
// receipts, undo, batches and write summaries; the local edits and the
// conversation opened in the reader; labels and mailbox roles; commands on
// single messages (look-up, trash, export), image permission and upkeep,
// unsubscribing, invitations and received attachments made files. It sees
// the rest of the owner through Owner and what it asks of other features
// through Needs. Owner thread only.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_api/accounts.hpp"
#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/fault.hpp"
#include "orvel_api/list.hpp"
#include "orvel_api/list_target.hpp"
#include "orvel_api/list_view.hpp"
#include "orvel_api/mail.hpp"
#include "orvel_api/mail_action.hpp"
#include "orvel_api/mail_outgoing.hpp"
#include "orvel_api/reader_progress.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/broadcast.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_engine/engine.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_engine/worker/mail/attachments.hpp"
#include "orvel_engine/worker/mail/labels.hpp"
#include "orvel_engine/worker/mail/lookup.hpp"
#include "orvel_engine/worker/role_needs.hpp"
#include "orvel_engine/worker/sync/remote.hpp"
#include "orvel_mail/draft.hpp"
#include "orvel_mail/invite.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::worker {

class Owner;
class Accounts;
class Connectivity;
class MeshLink;
class SyncRuns;
class Views;
struct Rereads;
namespace morvane {
class Open;
}

// One bulk mail submission: the chosen `keys`, or with `whole_scope` every
// conversation of the scope less `except`.
struct MailSet {
  std::string scope;
  std::uint64_t revision = 0;
  orvel_api::mail::MailAction action;
  std::vector<orvel_api::list::Key> keys;
  std::vector<orvel_api::list::Key> except;
  bool whole_scope = false;
};

class MailActions {
 public:
  // What the mail-actions role asks of the owner's other features.
  class Needs : public RoleNeeds {
   public:
    virtual Accounts& accounts() = 0;
    virtual Views& views() = 0;
    // The re-reads of unreadable messages and their waiting requests.
    virtual Rereads& rereads() = 0;
    // Storage when the profile's disk is full.
    virtual orvel_core::Result<void, Fault> space_ok() = 0;
    // Opening a Gmail conversation, and ending the eager reads of the one open before.
    virtual orvel_core::Result<void, Fault> open_google(const orvel_api::list::Key& key) = 0;
    virtual orvel_core::Result<void, Fault> close_eager() = 0;
    virtual orvel_core::Result<void, Fault> set_network(orvel_api::accounts::NetworkPath path) = 0;
    virtual void set_auto_images(bool on) = 0;
    // One re-read turn of the due unreadable messages.
    virtual orvel_core::Result<std::size_t, Fault> problems_tick() = 0;
    // The snooze mailbox's label job ended.
    virtual void snooze_label_made(const std::string& account, const Outcome& made) = 0;
    // A draft frozen and held for sending, and its record with why it waits.
    virtual orvel_core::Result<orvel_api::mail::Outgoing, Fault> freeze_submission(
        orvel_mail::Draft draft, std::optional<std::string> check_to) = 0;
    virtual orvel_api::mail::Outgoing explained(orvel_api::mail::Outgoing outgoing) = 0;
    // The agent server's link, and whether a client of it is held afterwards.
    virtual morvane::Open& agent_link() = 0;
    virtual bool ensure_client() = 0;
    // The running fetches of attachments, by request, which a cancel ends:
    // one kept, and one ended (false when it was no longer kept).
    virtual void keep_attachment_save(std::uint64_t request, orvel_core::task::AbortHandle abort,
                                      std::filesystem::path partial) = 0;
    virtual bool end_attachment_save(std::uint64_t request) = 0;
    // The transfer progress channel, and the host's wake-up.
    virtual orvel_core::task::BroadcastSender<orvel_api::reader::TransferProgress>& transfers() = 0;
    virtual const WakeCallback& wake() = 0;

   protected:
    ~Needs() = default;
  };

  MailActions(Owner& owner, Needs& needs) : owner_(owner), needs_(needs) {}
  MailActions(const MailActions&) = delete;
  MailActions& operator=(const MailActions&) = delete;

  // The provider sides; tests stand in for them. The label calls go over
  // the account's Gmail API client while none is given here.
  std::shared_ptr<labels::GmailLabels>& label_server() { return gmail_labels; }
  lookup::MessageLookups& lookups() { return message_lookups; }

  // ---- submit.cpp, edit.cpp: mail submitted on conversations; the common reply tail ----
  // Invalid for an account the store does not know; the Provider fault
  // "modifyScopeRequired" while a wider grant is needed; ReadOnly unless the
  // account may change mail or the profile is a test profile.
  orvel_core::Result<void, Fault> require_mail_writes(const std::string& account);
  // How far this computer's copy of the account lags the lead it follows.
  std::uint64_t behind_ms(const std::string& account);
  Outcome submit_mail(orvel_api::command::SubmitMail& c);
  Outcome submit_mail_set(MailSet set);
  // `request` becomes the request of the conversation open in the reader.
  Outcome open_conversation(orvel_api::command::Open& c, std::uint64_t request);
  Outcome act(orvel_api::command::Act& c);
  Outcome undo_local(std::int64_t action);

  // ---- undo.cpp, batch.cpp: receipts, undo, batches, write summaries ----
  Outcome mail_receipt(std::int64_t receipt);
  Outcome undo_mail(std::int64_t receipt);
  Outcome submit_mail_batch(orvel_api::command::SubmitMailBatch& c);
  Outcome mail_summary(std::int64_t receipt);
  Outcome bulk_parts(std::int64_t receipt);
  Outcome sent_counts(const std::string& account);

  // ---- labels.cpp: label and mailbox-role commands ----
  // The label arms hand request `id` to a label job and answer none now.
  orvel_core::Result<std::optional<orvel_api::answer::Answer>, Fault> create_label(
      std::uint64_t id, orvel_api::command::CreateLabel& c);
  orvel_core::Result<std::optional<orvel_api::answer::Answer>, Fault> rename_label(
      std::uint64_t id, orvel_api::command::RenameLabel& c);
  orvel_core::Result<std::optional<orvel_api::answer::Answer>, Fault> delete_label(
      std::uint64_t id, orvel_api::command::DeleteLabel& c);
  orvel_core::Result<std::optional<orvel_api::answer::Answer>, Fault> undo_label(std::uint64_t id,
                                                                                std::int64_t group);
  Outcome label_impact(orvel_api::command::LabelImpact& c);
  Outcome set_mailbox_role(orvel_api::command::SetMailboxRole& c);
  // Checks the account's rights and provider and starts the job on the
  // Gmail server; ReadOnly, "modifyScopeRequired" or "labelsGmailOnly" otherwise.
  orvel_core::Result<void, Fault> label_command(std::uint64_t id, const std::string& account, labels::LabelJob job);
  // A label job's result: recorded, journaled, announced and request answered.
  void finish_label(std::uint64_t request, const std::string& account, const labels::LabelJob& job,
                    orvel_core::Result<labels::LabelDone, Fault> done);
  Outcome apply_label(const std::string& account, const labels::LabelJob& job, const labels::LabelDone& done);

  // ---- messages.cpp, export.cpp, upkeep.cpp: message look-up, trash and export; image permission and upkeep ----
  orvel_core::Result<std::optional<orvel_api::answer::Answer>, Fault> message_command(
      std::uint64_t id, orvel_api::command::Command& command);
  orvel_core::Result<std::optional<orvel_api::answer::Answer>, Fault> upkeep_command(
      std::uint64_t id, orvel_api::command::Command& command);
  // unsubscribe.cpp: leaving the mailing list that sent a message.
  orvel_core::Result<std::optional<orvel_api::answer::Answer>, Fault> unsubscribe_command(
      std::uint64_t id, orvel_api::command::Command& command);
  // agents/unsubscribe_agent.cpp: the end of a run of the agent server's
  // browsing agent, answering its request.
  void unsub_agent_done(Done::UnsubscribeAgent done);
  // invitations.cpp: a message's calendar invitations, listed or answered.
  orvel_core::Result<std::optional<orvel_api::answer::Answer>, Fault> invitation_command(
      std::uint64_t id, orvel_api::command::Command& command);
  void finish_invitations(Done::Invitation& done);
  // attachments.cpp: a part of a received message as a file. Answers
  // `request` Attachment at once from the cache, or from the fetch's job;
  // with a target the file is also copied there.
  orvel_core::Result<void, Fault> attachment(std::uint64_t request, const orvel_api::list::Key& key,
                                             const std::string& message, const std::string& part,
                                             std::optional<attach::Target> target);
  void finish_attachment(Done::Attachment& done);

 private:
  // One local edit of what `target` selects in the view's scope, journaled:
  // the action id, none when nothing changed. Stale for another revision,
  // ReadOnly for an account the worker syncs, Invalid when nothing is selected.
  orvel_core::Result<std::optional<std::int64_t>, Fault> edit(const orvel_api::list::Target& target,
                                                              const orvel_api::list::ViewQuery& view,
                                                              std::uint64_t revision, const orvel_api::mail::Edit& e);
  Outcome undo_group(std::int64_t group);
  Outcome undo_bundle(const std::vector<std::int64_t>& groups);
  // Takes back the mutes and blocks that came with the group; only logs.
  void quiet_undone(std::int64_t group);
  // The members of a deleted label given `label` again through the write-back.
  orvel_core::Result<void, Fault> relabel(const std::string& account, const std::string& label,
                                          const std::vector<std::string>& members, std::int64_t now);
  // How many of the entries were queued for the trash (or were there already).
  orvel_core::Result<std::uint64_t, Fault> trash_messages(const orvel_api::command::TrashMessages& c);
  // Makes the waiting unreadable entries due now and runs one retry turn;
  // `request` is answered Count when the re-reads end.
  orvel_core::Result<void, Fault> retry_unreadable(std::uint64_t request, const std::optional<std::string>& account);
  // Checks the export and names its files; a job writes them and answers
  // `request` Files.
  orvel_core::Result<void, Fault> export_messages(std::uint64_t request, const orvel_api::list::Key& key,
                                                  const std::optional<std::string>& message, const std::string& dir);
  // Leaving a list through the agent server's browsing agent; the run's end
  // answers `request` (unsub_agent_done).
  orvel_core::Result<void, Fault> unsub_agent(std::uint64_t request, const std::string& account,
                                              const std::string& message, const orvel_api::mail::Unsubscribe& facts);
  orvel_core::Result<void, Fault> invitation(
      std::uint64_t request, const orvel_api::list::Key& key, const std::string& message,
      std::optional<std::pair<std::string, orvel_mail::invite::Partstat>> respond);
  Outcome deliver(std::uint64_t request, const attach::Job& job, const std::filesystem::path& path,
                  std::uint64_t bytes, const std::optional<std::string>& detected);
  // One progress record of `request`'s transfer; wakes the host when taken.
  void progress(std::uint64_t request, std::uint64_t received, std::optional<std::uint64_t> total,
                orvel_api::reader::TransferStage stage);

  Owner& owner_;
  Needs& needs_;

  std::shared_ptr<labels::GmailLabels> gmail_labels;  // none until a test gives its own
  lookup::MessageLookups message_lookups;
};

}  // namespace orvel_engine::worker
