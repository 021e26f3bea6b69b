#pragma once

// The owner's drafts-and-sending role: the drafts' provider copies (saved,
// cleaned up, shown), the draft and attachment commands, the submissions from
// their freezing to their delivery and its outcome, the send checks, and the
// held sends relayed to the computer that leads their account. It sees the
// rest of the owner through Owner and what it asks of other features through
// Needs. Owner thread only.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_api/accounts.hpp"
#include "orvel_api/accounts_directory.hpp"
#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/fault.hpp"
#include "orvel_api/list.hpp"
#include "orvel_api/mail_change.hpp"
#include "orvel_api/mail_outgoing.hpp"
#include "orvel_api/reader_progress.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/broadcast.hpp"
#include "orvel_core/task/oneshot.hpp"
#include "orvel_engine/engine.hpp"
#include "orvel_engine/worker/drafts/drafting.hpp"
#include "orvel_engine/worker/drafts/outfiles.hpp"
#include "orvel_engine/worker/drafts/send_check_commands.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_engine/worker/mail/attachments.hpp"
#include "orvel_engine/worker/push.hpp"
#include "orvel_engine/worker/role_needs.hpp"
#include "orvel_engine/worker/sync/remote.hpp"
#include "orvel_mail/draft.hpp"
#include "orvel_source/account_records.hpp"
#include "orvel_source/changes.hpp"

namespace orvel_store {
class Store;
struct Error;
}  // namespace orvel_store

namespace orvel_engine::worker {

class Owner;
class Accounts;
class Connectivity;
class MeshLink;
class SyncRuns;

class Drafts {
 public:
  // What the drafts role asks of the owner's other features.
  class Needs : public RoleNeeds {
   public:
    virtual Accounts& accounts() = 0;
    virtual orvel_core::Result<void, Fault> require_mail_writes(const std::string& account) = 0;
    // Whether this computer talks to the account's provider itself, and
    // whether it holds a sign-in of the account at all.
    virtual bool fetches(const std::string& account) const = 0;
    virtual bool has_sign_in(const std::string& account) = 0;
    // Whether the account's reads stopped (offline, sign-in needed, provider down).
    virtual bool warm_paused(const std::string& account) const = 0;
    // The missing parts of a message fetched; `reply` is answered when it ends.
    virtual orvel_core::Result<void, Fault> queue_body(std::uint64_t reply, const orvel_api::list::Key& key,
                                                       const std::string& message, bool background) = 0;
    // A part of a received message fetched as a file; answers `request`.
    virtual orvel_core::Result<void, Fault> attachment(std::uint64_t request, const orvel_api::list::Key& key,
                                                       const std::string& message, const std::string& part,
                                                       std::optional<attach::Target> target) = 0;
    // Forgets the waiter of an internal request that will never be answered.
    virtual void drop_ask(std::uint64_t id) = 0;
    // Storage when the profile's disk is not full.
    virtual orvel_core::Result<void, Fault> space_ok() = 0;
    // Releases what comes due with time (scheduled sends among it); how many.
    virtual orvel_core::Result<std::uint64_t, Fault> later_tick() = 0;
    // The account's sync goes on after its delivery, or ends with `fault`.
    virtual orvel_core::Result<void, Fault> start_sync(const std::string& account, std::optional<std::uint64_t> asked,
                                                       std::optional<std::uint64_t> max_pages) = 0;
    virtual void sync_end(const std::string& account, Fault fault) = 0;
    // The outgoing messages' progress broadcast, and the host's wake-up;
    // a delivery's own task holds copies of both.
    virtual orvel_core::task::BroadcastSender<orvel_api::mail::OutgoingChange>& outgoing() = 0;
    virtual const WakeCallback& wake() = 0;
    // What a delivery's task asks of the owner goes through it.
    virtual orvel_core::task::Sender<Push>& push_sender() = 0;

   protected:
    ~Needs() = default;
  };

  // `changes` broadcasts where each draft's provider copy stands.
  Drafts(Owner& owner, Needs& needs, orvel_core::task::BroadcastSender<orvel_api::reader::DraftChange> changes);
  Drafts(const Drafts&) = delete;
  Drafts& operator=(const Drafts&) = delete;

  // What the timers, the owner loop and the other features read of the drafts' state.
  // Whether the account's provider drafts are being cleaned.
  bool cleaning(const std::string& account) const { return drafting.cleaning(account); }
  // Whether a submission is being handed to delivery.
  bool handing_over() const { return !drafting.sendoffs().empty(); }
  // Whether the engine delivers itself (no test double stands in).
  bool own_delivery() const { return !drafting.deliver; }
  // Whether a provider save of a draft runs.
  bool saving() const { return !drafting.draft_sync.saving.empty(); }
  // Makes every waiting save due now and starts them (at quit).
  void save_all_now();
  // The running saves of received attachments to files, by request id.
  std::map<std::uint64_t, draft_waits::AttachmentSave>& attachment_saves() { return drafting.saves; }
  // The whole state; tests look into it and stand in for delivery.
  Drafting& state() { return drafting; }

  // ---- drafts.cpp, outgoing.cpp, services.cpp: where copies are written, why sends wait, the ticks ----
  DraftPlace draft_place(const std::string& account);
  // What a draft shows of its provider copy now.
  orvel_mail::DraftServer draft_server(const orvel_mail::Draft& draft);
  // The provider's conflicting version of a draft in conflict.
  std::optional<std::string> draft_other(std::string_view id);
  // The record with why it waits (and, while submitting, how far it got).
  orvel_api::mail::Outgoing explained(orvel_api::mail::Outgoing outgoing);
  // The same from explicit inputs: the account's trouble, the wall clock,
  // the network path, the background flag and the running delivery.
  static orvel_api::mail::Outgoing explain(orvel_api::mail::Outgoing outgoing,
                                           const std::optional<orvel_api::accounts::Trouble>& trouble,
                                           std::int64_t now_ms, orvel_api::accounts::NetworkPath network,
                                           bool background, std::optional<outfiles::Sending> sending);
  // Starts the cleanup task of the account's due server drafts; whether one
  // started. `request` is answered when it ends.
  orvel_core::Result<bool, Fault> clean_drafts_for(const std::string& account,
                                                   std::optional<std::uint64_t> request = std::nullopt);
  std::optional<Instant> next_draft_due() const;
  // Starts the save of every draft that is due.
  void drafts_tick();
  // Makes the drafts never saved at their current revision due soon after start.
  void resume_drafts();
  // Puts the sends not yet handed over back in the queue; all accounts
  // when none is given.
  void withdraw_sends(const std::optional<std::string>& account);
  // Notes a draft answered at once; schedules its server save when it changed.
  void draft_touched(const orvel_mail::Draft& draft);

  // ---- draft_commands.cpp, compose_headers.cpp, attach_commands.cpp: the draft and attachment
  // commands; an answer now, or none when the job started answers `id` ----
  orvel_core::Result<std::optional<orvel_api::answer::Answer>, Fault> draft_command(
      std::uint64_t id, orvel_api::command::Command& command);
  orvel_core::Result<std::optional<orvel_api::answer::Answer>, Fault> attachment_command(
      std::uint64_t id, orvel_api::command::Command& command);
  orvel_core::Result<orvel_mail::Draft, Fault> begin_draft(const std::string& account, orvel_mail::Mode mode,
                                                           const std::optional<std::string>& parent,
                                                           const std::optional<std::string>& from);
  // Saves the draft's server copy now, when one is due.
  orvel_core::Result<void, Fault> flush_draft(const std::string& id);
  void apply_draft_after_body(Done::DraftAfterBody& done);
  void apply_compose_headers(Done::ComposeHeaders& done);
  void finish_attached(Done::Attached& done);
  // The part fetched through the attachment cache under an internal request,
  // and its copy onto the draft once fetched (finish_part).
  orvel_core::Result<orvel_core::task::OneshotReceiver<Outcome>, Fault> start_fetch(
      const orvel_api::list::Key& key, const std::string& message, const std::string& part);
  void copy_when_fetched(orvel_core::task::OneshotReceiver<Outcome> fetched, const std::string& draft,
                         const std::string& attachment);
  void finish_part(Done::PartFetched& done);

  // ---- send_commands.cpp, deliveries.cpp: sending a draft and looking after it until it has left ----
  orvel_core::Result<std::optional<orvel_api::answer::Answer>, Fault> send_command(
      std::uint64_t id, orvel_api::command::Command& command);
  orvel_core::Result<orvel_api::mail::Outgoing, Fault> freeze_submission(orvel_mail::Draft draft,
                                                                         std::optional<std::string> check_to);
  orvel_core::Result<void, Fault> cancel_send(std::int64_t id);
  orvel_core::Result<void, Fault> start_delivery(std::int64_t id, std::optional<std::uint64_t> request,
                                                 std::optional<std::uint64_t> second, bool on_request, bool retry);
  // A delivery task's end applied to the store.
  void finish_delivery(Done::Delivery& done);
  // A delivery's message is about to leave: recorded, or Offline when the
  // submission is no longer claimed (nothing may leave then).
  orvel_core::Result<void, Fault> handing(std::int64_t id);

  // ---- send_check_commands.cpp, confirm_check.cpp: send checks ----
  // Beginning send checks, the step check, the default sender.
  orvel_core::Result<std::optional<orvel_api::answer::Answer>, Fault> send_check_command(
      std::uint64_t id, orvel_api::command::Command& command);
  // The sender's send-as list came back: stored, then the check begun.
  void apply_send_as_for_check(Done::SendAsForCheck& done);
  // Checks the submission and spawns the search on both servers, which answers `request`.
  orvel_core::Result<void, Fault> confirm_send_check(std::uint64_t request, std::int64_t submission);
  void apply_send_check_found(Done::SendCheckFound& done);
  // Moves the stored copies of delivered check messages to the trash; at
  // start also cancels the check messages still held.
  orvel_core::Result<void, Fault> tidy_checks(bool at_start);

  // ---- draft_sync.cpp, draft_cleanup.cpp: drafts' server copies saved and cleaned ----
  // Records a failed save: off, or waiting with its retry scheduled.
  void draft_failed(const std::string& id, const Fault& fault);
  // Freezes a due draft and starts the task that writes it to the provider.
  void start_draft_save(const std::string& id);
  void finish_draft_save(Done::DraftSaved& done);
  void finish_draft_cleanup(Done::DraftCleanup& done);

  // ---- relay.cpp: held sends of accounts another computer leads ----
  // Starts a relay call for every relayed send that is due.
  void drive_relays();
  // What the lead answered to a relayed send (or why it did not), applied.
  void relay_came(roles::Came::Relay& came);

 private:
  using Armed = orvel_core::Result<std::optional<orvel_api::answer::Answer>, Fault>;

  // The Draft answer with the draft's server state filled in.
  orvel_api::answer::Answer draft_answer(orvel_mail::Draft draft);
  // A new draft, not stored, with its sender checked against the account's.
  orvel_core::Result<orvel_mail::Draft, Fault> carried_origin(const std::string& account, orvel_mail::Mode mode,
                                                              const std::optional<std::string>& parent,
                                                              const std::optional<std::string>& from);
  // A draft under the caller's id; the request is answered here, also again.
  orvel_core::Result<void, Fault> begin_draft_as(std::uint64_t request, const std::string& account,
                                                 orvel_mail::Mode mode, const std::optional<std::string>& parent,
                                                 const std::optional<std::string>& from, const std::string& id);
  orvel_core::Result<orvel_mail::Draft, Fault> put_draft(const std::string& account,
                                                         orvel_api::command::PutDraft& c);
  // Opens a draft found on the server as a local draft, once.
  orvel_core::Result<orvel_mail::Draft, Fault> continue_draft(const std::string& account, const std::string& entry);
  // Fetches the server draft's body, then continues it; answers `request`.
  orvel_core::Result<void, Fault> continue_after_body(std::uint64_t request, const std::string& account,
                                                      const std::string& entry);
  // forward_files.cpp: attaches the carried parts of the account's message
  // `message` to `draft` while it has room, passing over a part that cannot
  // be attached; the draft as last saved. A message in no stored
  // conversation leaves it unchanged.
  orvel_core::Result<orvel_mail::Draft, Fault> forward_files(orvel_mail::Draft draft, const std::string& account,
                                                             const std::string& message);
  // Asks the provider for the parent's compose headers; `request` is
  // answered once they are applied.
  orvel_core::Result<void, Fault> fetch_compose_headers(std::uint64_t request, const std::string& account,
                                                        orvel_mail::Mode mode, const std::string& parent,
                                                        const std::optional<std::string>& from);
  // Copies a file or bytes into the blob folder in a job, then attaches.
  orvel_core::Result<void, Fault> attach_copy(std::uint64_t request, const std::string& draft,
                                              const std::string& name, const std::optional<std::string>& mime,
                                              AttachSource source);
  // Bytes under the caller's attachment id; answered here, also again.
  orvel_core::Result<void, Fault> attach_bytes_as(std::uint64_t request, const std::string& id,
                                                  const std::string& draft, const std::string& name,
                                                  const std::string& mime, std::span<const std::uint8_t> bytes);
  // Adds the part as a fetching attachment and starts its fetch; the new row
  // and the draft. The fetch's end settles the row (finish_part).
  orvel_core::Result<std::pair<orvel_mail::DraftAttachment, orvel_mail::Draft>, Fault> attach_part(
      const std::string& draft, const orvel_api::list::Key& key, const std::string& message,
      const std::string& part);

  orvel_core::Result<orvel_api::mail::Outgoing, Fault> send_later(const std::string& id, std::int64_t revision,
                                                                  std::int64_t at_ms);
  orvel_core::Result<orvel_api::mail::Outgoing, Fault> reschedule(std::int64_t op, std::int64_t at_ms);
  // Schedules a held or scheduled submission for `at_ms` and announces it.
  orvel_core::Result<orvel_api::mail::Outgoing, Fault> schedule_at(std::int64_t id, std::int64_t at_ms);
  // The mesh's part of starting a delivery: whether it handled the
  // submission (nothing more to do now), or a fault.
  orvel_core::Result<bool, Fault> mesh_guard(std::int64_t id);

  // BeginSendCheck: at once, or after the sender's send-as list is refreshed.
  Armed begin_check_command(std::uint64_t id, const orvel_api::command::BeginSendCheck& c);
  // The check message from `from` to `to` (references), or with `reply`
  // the reply back, frozen and held like any message.
  orvel_core::Result<orvel_api::mail::Outgoing, Fault> begin_send_check(const std::string& from,
                                                                        const std::string& to, bool reply);
  // Keeps the finds that are the check message, takes them in, and answers
  // SendCheck; a check found whole on both sides is marked confirmed.
  Outcome finish_check(const Done::SendCheckFound& done, std::optional<orvel_source::FoundMail> sent,
                       std::optional<orvel_source::FoundMail> inbox, const std::string& mid);

  // Broadcasts a draft's server-copy state; wakes the host when someone took it.
  void draft_notify(const std::string& id, const std::string& account, orvel_mail::DraftServer server);
  // The lead, kept only while the mesh roster lists it as reachable.
  std::optional<std::string> relays(const std::optional<std::string>& lead);
  // Whether the account's sends go to the computer that leads it: the
  // roles are settled, this computer holds no sign-in of the account and
  // follows it through a known lead.
  bool relayed_here(const std::string& account);

  Owner& owner_;
  Needs& needs_;

  Drafting drafting;
  SendChecks send_checks;
  std::map<std::string, std::int64_t, std::less<>> noted_drafts;  // draft id -> revision noted
  orvel_core::task::BroadcastSender<orvel_api::reader::DraftChange> changes;
};

// The identity a draft goes out from: the given From when the account may
// send as it; without one, the first verified identity a recipient names,
// else the account's default identity; its name filled from the account when
// the identity has none. The store's "from gone" for an address the account
// no longer has, "from not verified" for any other refusal.
orvel_core::Result<orvel_source::SendAs, orvel_store::Error> select_from(
    orvel_store::Store& store, std::string_view account, const std::optional<std::string>& from,
    const std::vector<std::string>& recipients = {});

}  // namespace orvel_engine::worker
