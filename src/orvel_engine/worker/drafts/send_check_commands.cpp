// The send-check commands that the owner answers itself: beginning a check
// (after refreshing a Google sender's send-as list when it is due), the step
// check, and the default sender. The whole run is the job of
// jobs/send_check.cpp. Owner thread.

#include "orvel_engine/worker/drafts/send_check_commands.hpp"

#include "orvel_api/fault_client.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/jobs/provider_jobs.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_mail/compose.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_engine::worker {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::mail::Outgoing;
using orvel_core::Err;
using orvel_core::Result;
using Armed = Result<std::optional<Answer>, Fault>;

namespace {

constexpr std::string_view kCheckSubject = "[Orvel test] Account-to-account delivery";
constexpr std::string_view kCheckBody =
    "This is a test message sent by Tovra to verify delivery between your configured accounts.";
constexpr std::string_view kReplyBody = "This is the Tovra test reply confirming the conversation.";

Fault check_store_fault(const orvel_store::Error& e) { return orvel_store::to_fault(e); }

Fault pending_mail_actions() {
  return orvel_api::fault::client_fault(orvel_source::FailureKind::InvalidRequest, "pendingMailActions", 0);
}

// Both references resolved, a reply to oneself refused.
Result<std::pair<std::string, std::string>, Fault> check_accounts(Drafts::Needs& needs, std::string_view from,
                                                                  std::string_view to, bool reply) {
  ORVEL_TRY_ASSIGN(auto sender, needs.account_id(from));
  ORVEL_TRY_ASSIGN(auto receiver, needs.account_id(to));
  if (sender == receiver && reply) return Err(Fault(Fault::Invalid{}));
  return std::pair(std::move(sender), std::move(receiver));
}

// Unsent mail or unsettled mail writes would be mixed up with the check's.
Result<void, Fault> nothing_in_flight(orvel_store::Store& store, const std::string& account) {
  auto sends = store.outbox().sends_pending(account);
  if (!sends) return Err(check_store_fault(sends.error()));
  auto writes = store.account_book().pending_changes(account);
  if (!writes) return Err(check_store_fault(writes.error()));
  if (*sends || *writes > 0) return Err(pending_mail_actions());
  return {};
}

Armed submission_armed(Result<Outgoing, Fault> o) {
  if (!o) return Err(std::move(o).error());
  return Armed(std::optional<Answer>(Answer(Answer::Submission{std::move(*o)})));
}

Armed default_from_command(Owner& owner, Drafts::Needs& needs, const cmd::SetDefaultFrom& c) {
  ORVEL_TRY_ASSIGN(auto account, needs.account_id(c.account));
  if (auto r = owner.store().outbox().set_default_from(account, c.address); !r) return Err(check_store_fault(r.error()));
  ORVEL_TRY(owner.changed({account}, {}, Changed{.directory = true}));
  return Armed(std::optional<Answer>(Answer(Answer::Configured{})));
}

}  // namespace

Armed Drafts::begin_check_command(std::uint64_t id, const cmd::BeginSendCheck& c) {
  ORVEL_TRY_ASSIGN(auto accounts, check_accounts(needs_, c.from, c.to, c.reply));
  const std::string& sending = c.reply ? accounts.second : accounts.first;
  ORVEL_TRY_ASSIGN(auto google, needs_.accounts().google_config(sending));
  if (google) {
    ORVEL_TRY(needs_.require_mail_writes(sending));
    auto due = owner_.store().outbox().aliases_due(sending, orvel_core::time::now_ms());
    if (!due) return Err(check_store_fault(due.error()));
    if (*due) {
      ORVEL_TRY_ASSIGN(auto where, needs_.remote(sending));
      auto watch = needs_.sync_runs().watches.find(sending);
      // The refresh's result is told apart by the watch's stamp; without a
      // watch it could never be applied.
      if (watch == needs_.sync_runs().watches.end()) return Err(Fault(Fault::Invalid{}));
      auto* rt = orvel_core::task::Runtime::current();
      if (!rt) return Err(Fault(Fault::Closed{}));
      send_checks.begin_waits.insert_or_assign(id, send_checks::BeginWait{c.from, c.to, c.reply});
      ProviderCall call{needs_.sync_runs().opener(), std::move(where), owner_.profile(), id, sending,
                        watch->second.generation};
      owner_.jobs().spawn(rt->executor(), send_as_for_check_job(std::move(call)));
      return Armed(std::nullopt);
    }
  }
  return submission_armed(begin_send_check(c.from, c.to, c.reply));
}

Result<Outgoing, Fault> Drafts::begin_send_check(const std::string& from, const std::string& to, bool reply) {
  ORVEL_TRY_ASSIGN(auto accounts, check_accounts(needs_, from, to, reply));
  const auto& [sender, receiver] = accounts;
  ORVEL_TRY(nothing_in_flight(owner_.store(), sender));
  ORVEL_TRY(nothing_in_flight(owner_.store(), receiver));
  auto sender_identity = owner_.store().reader_reads().identity(sender);
  if (!sender_identity) return Err(check_store_fault(sender_identity.error()));
  auto receiver_identity = owner_.store().reader_reads().identity(receiver);
  if (!receiver_identity) return Err(check_store_fault(receiver_identity.error()));
  // Two accounts of one address could not tell their copies apart.
  if (sender != receiver && orvel_text::ascii_iequals(sender_identity->second, receiver_identity->second))
    return Err(Fault(Fault::Invalid{}));
  // A reply goes back from the receiving account to the sending one.
  const std::string& drafting = reply ? receiver : sender;
  const std::string& recipient = reply ? sender_identity->second : receiver_identity->second;
  std::optional<std::string> parent;
  if (reply) {
    // A reply answers the received copy of a confirmed first check.
    auto root = owner_.store().outbox().checked_root(sender, receiver);
    if (!root) return Err(check_store_fault(root.error()));
    auto inbox = owner_.store().account_book().collection_role(receiver, "inbox");
    if (!inbox) return Err(check_store_fault(inbox.error()));
    auto copy = owner_.store().outbox().local_match(receiver, root->second, *inbox);
    if (!copy) return Err(check_store_fault(copy.error()));
    if (!*copy) return Err(Fault(Fault::Stale{}));
    parent = (*copy)->first;
  }
  ORVEL_TRY_ASSIGN(auto google, needs_.accounts().google_config(drafting));
  if (google) ORVEL_TRY(needs_.require_mail_writes(drafting));
  auto made = carried_origin(drafting, reply ? orvel_mail::Mode::Reply : orvel_mail::Mode::New, parent, std::nullopt);
  if (!made) return Err(Fault(Fault::Invalid{}));
  orvel_mail::Draft draft = std::move(*made);
  draft.fields.to = {recipient};
  draft.fields.cc.clear();
  draft.fields.bcc.clear();
  draft.fields.subject = std::string(kCheckSubject);
  if (reply) {
    draft.fields.body = std::string(kReplyBody) + draft.fields.body;
  } else {
    draft.fields.body = std::string(kCheckBody);
    draft.quote.clear();
  }
  if (auto r = owner_.store().outbox().save_new_draft(draft); !r) return Err(check_store_fault(r.error()));
  return freeze_submission(std::move(draft), reply ? sender : receiver);
}

void Drafts::apply_send_as_for_check(Done::SendAsForCheck& done) {
  auto wait = send_checks.begin_waits.extract(done.request);
  if (wait.empty()) return;  // answered already
  if (!done.outcome) {
    owner_.reply(done.request, Outcome(Err(std::move(done.outcome).error())));
    return;
  }
  auto watch = needs_.sync_runs().watches.find(done.account);
  if (watch == needs_.sync_runs().watches.end() || watch->second.generation != done.generation) {
    owner_.reply(done.request, Outcome(Err(Fault(Fault::Stale{}))));
    return;
  }
  if (auto r = owner_.store().account_book().save_aliases(done.account, *done.outcome, orvel_core::time::now_ms()); !r) {
    owner_.reply(done.request, Outcome(Err(check_store_fault(r.error()))));
    return;
  }
  const auto& asked = wait.mapped();
  auto begun = begin_send_check(asked.from, asked.to, asked.reply);
  owner_.reply(done.request,
               begun ? Outcome(Answer(Answer::Submission{std::move(*begun)})) : Outcome(Err(begun.error())));
}

Armed Drafts::send_check_command(std::uint64_t id, cmd::Command& command) {
  auto& v = command.v;
  if (auto* c = std::get_if<cmd::BeginSendCheck>(&v)) return begin_check_command(id, *c);
  if (auto* c = std::get_if<cmd::CheckStep>(&v)) {
    ORVEL_TRY_ASSIGN(auto account, needs_.account_id(c->account));
    ORVEL_TRY(needs_.accounts().check_step(account, id));
    return Armed(std::nullopt);
  }
  if (auto* c = std::get_if<cmd::SetDefaultFrom>(&v)) return default_from_command(owner_, needs_, *c);
  return Err(Fault(Fault::Invalid{}));
}

}  // namespace orvel_engine::worker
