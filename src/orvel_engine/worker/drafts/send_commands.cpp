// The sending commands: sending a draft behind the undo hold, taking it back,
// scheduling it, and looking after it until it has left. Owner thread; the
// delivery itself runs in a task that `start_delivery` starts (deliveries.cpp).

#include "orvel_api/fault_client.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/drafts/out_files.hpp"
#include "orvel_engine/worker/mesh/link.hpp"
#include "orvel_engine/worker/mesh/roles.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_mail/compose.hpp"
#include "orvel_mail/freeze.hpp"
#include "orvel_mail/mailbox.hpp"
#include "orvel_source/account_records.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/account_reads.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/sending/submissions.hpp"

namespace orvel_engine::worker {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::mail::Outgoing;
using orvel_core::Err;
using orvel_core::Result;
using orvel_mail::Draft;
using orvel_source::FailureKind;
using Armed = Result<std::optional<Answer>, Fault>;

namespace {

// How long a sent message can still be taken back.
constexpr std::int64_t kUndoHoldMs = 10'000;

Fault send_store_fault(const orvel_store::Error& e) { return orvel_store::to_fault(e); }

Fault send_refusal(FailureKind kind, orvel_domain::statics::Kept reason) {
  return orvel_api::fault::client_fault(kind, reason);
}

Fault full() { return Fault(Fault::Full{}); }

// What DriveOutgoing and RetrySend do with a submission as read.
enum class Drive { Deliver, AsRead, Full, Invalid };

Drive drive_of(const Outgoing& o, bool retry, std::int64_t now_ms) {
  if (retry) return o.state == "unconfirmed" ? Drive::Deliver : Drive::Invalid;
  if (o.state == "submitting" || o.filing == "filing") return Drive::Full;
  if (o.state == "held") return o.due_ms > now_ms ? Drive::AsRead : Drive::Deliver;
  if (o.state == "uncertain") return Drive::Deliver;
  if (o.state == "unconfirmed" && o.check_to && *o.check_to == o.account) return Drive::Deliver;
  if (o.filing == "pending" || o.filing == "uncertain" || o.filing == "deciding") return Drive::Deliver;
  return Drive::AsRead;
}

// The display name the message goes out under: the draft's own From name,
// else the chosen identity's.
std::string sender_name(const Draft& draft, const std::string& sender, const std::string& identity_name) {
  if (draft.from) {
    if (auto m = orvel_mail::mailbox_of(*draft.from); m && m->name && orvel_mail::email_of(m->address) == sender)
      return *m->name;
  }
  return identity_name;
}

Armed submission_now(Outgoing o) { return Armed(std::optional<Answer>(Answer(Answer::Submission{std::move(o)}))); }

}  // namespace

bool Drafts::relayed_here(const std::string& account) {
  const MeshLink& mesh = needs_.mesh_link();
  const roles::Mesh& roles = mesh.roles;
  if (!mesh.joined() || !roles.in_mesh || roles.awaiting_peers) return false;
  return !needs_.has_sign_in(account) && roles.lead_of(account).has_value();
}

Result<Outgoing, Fault> Drafts::schedule_at(std::int64_t id, std::int64_t at_ms) {
  if (auto r = owner_.store().outbox().schedule_submission(id, at_ms); !r) return Err(send_store_fault(r.error()));
  auto o = owner_.store().outbox().outgoing(id);
  if (!o) return Err(send_store_fault(o.error()));
  if (auto r = owner_.changed({o->account}, {}, Changed{.directory = true}); !r) return Err(std::move(r).error());
  return explained(std::move(*o));
}

Result<Outgoing, Fault> Drafts::freeze_submission(Draft draft, std::optional<std::string> check_to) {
  const std::string& account = draft.account;
  // An account this computer only follows has its mail sent by the computer
  // that leads it: readiness is the lead's to judge.
  const bool relayed = !check_to && relayed_here(account);
  ORVEL_TRY_ASSIGN(auto google, needs_.accounts().google_config(account));
  if (google) ORVEL_TRY(needs_.require_mail_writes(account));
  if (!relayed) {
    auto ready = owner_.store().account_book().transport_ready(account);
    if (!ready) return Err(send_store_fault(ready.error()));
    if (!*ready)
      return Err(send_refusal(FailureKind::Permission,
                              google ? orvel_domain::statics::Kept("fromNotVerified") : orvel_source::reasons::kSmtpTestRequired));
  }
  auto from = select_from(owner_.store(), account, draft.from);
  if (!from) return Err(send_store_fault(from.error()));
  const std::string sender = orvel_mail::email_of(from->address).value_or(from->address);
  auto name = sender_name(draft, sender, from->name);

  const auto local = orvel_core::time::LocalClock::now();
  auto files = outfiles::out_files(owner_.profile(), owner_.store(), draft);
  if (!files) return Err(std::move(files).error());
  auto frozen = orvel_mail::freeze_at(draft, name, sender, local.now_ms, local.offset_s, *files);
  if (!frozen) return Err(Fault(Fault::Invalid{}));
  auto limits = owner_.store().account_book().send_limits(draft.account);
  if (!limits) return Err(send_store_fault(limits.error()));
  if (*limits && frozen->raw.size() > (*limits)->message)
    return Err(send_refusal(FailureKind::Limit, "messageTooLarge"));

  orvel_store::submissions::Hold hold{.due_ms = orvel_core::time::now_ms() + kUndoHoldMs,
                                      .mid = std::move(frozen->mid),
                                      .raw = std::move(frozen->raw),
                                      .envelope = orvel_core::json::to_text(frozen->envelope),
                                      .sender = sender,
                                      .name = std::move(name),
                                      .check_to = std::move(check_to),
                                      .reply = draft.mode != orvel_mail::Mode::New};
  auto held = owner_.store().outbox().hold_submission(draft, hold);
  if (!held) return Err(send_store_fault(held.error()));
  if (auto r = owner_.changed({draft.account}, {}, Changed{.directory = true}); !r) return Err(std::move(r).error());
  return std::move(*held);
}

Result<Outgoing, Fault> Drafts::send_later(const std::string& id, std::int64_t revision, std::int64_t at_ms) {
  if (at_ms <= orvel_core::time::now_ms() + kUndoHoldMs) return Err(Fault(Fault::Invalid{}));
  auto draft = owner_.store().outbox().draft(id);
  if (!draft) return Err(send_store_fault(draft.error()));
  if (draft->revision != revision) return Err(Fault(Fault::Stale{}));
  auto frozen = freeze_submission(std::move(*draft), std::nullopt);
  if (!frozen) return frozen;
  // Checked once above: a message just frozen is never left to go out after the hold.
  return schedule_at(frozen->id, at_ms);
}

Result<Outgoing, Fault> Drafts::reschedule(std::int64_t op, std::int64_t at_ms) {
  if (at_ms <= orvel_core::time::now_ms() + kUndoHoldMs) return Err(Fault(Fault::Invalid{}));
  return schedule_at(op, at_ms);
}

Result<void, Fault> Drafts::cancel_send(std::int64_t id) {
  auto entries = drafting.sending()->lock();
  auto it = entries->find(id);
  // Only a message whose bytes are still going out can be stopped.
  if (it == entries->end() || it->second.total == 0 || it->second.total <= it->second.sent)
    return Err(send_refusal(FailureKind::InvalidRequest, "cancelTooLate"));
  it->second.cancel = true;
  if (it->second.stop) it->second.stop->store(true);
  return {};
}

Armed Drafts::send_command(std::uint64_t id, cmd::Command& command) {
  auto& v = command.v;
  const auto announce = [&](const std::string& account) {
    return owner_.changed({account}, {}, Changed{.directory = true});
  };
  if (auto* c = std::get_if<cmd::SendDraft>(&v)) {
    auto draft = owner_.store().outbox().draft(c->id);
    if (!draft) return Err(send_store_fault(draft.error()));
    if (owner_.settings().diagnostic_sends)
      draft->action = orvel_mail::DraftAction(orvel_mail::DraftAction::DeliveryDiagnostic{});
    if (draft->revision != c->revision) return Err(Fault(Fault::Stale{}));
    auto frozen = freeze_submission(std::move(*draft), std::nullopt);
    if (!frozen) return Err(std::move(frozen).error());
    return submission_now(explained(std::move(*frozen)));
  }
  if (auto* c = std::get_if<cmd::SendLater>(&v)) {
    auto o = send_later(c->id, c->revision, c->at_ms);
    if (!o) return Err(std::move(o).error());
    return submission_now(std::move(*o));
  }
  if (auto* c = std::get_if<cmd::Reschedule>(&v)) {
    auto o = reschedule(c->op, c->at_ms);
    if (!o) return Err(std::move(o).error());
    return submission_now(std::move(*o));
  }
  if (std::holds_alternative<cmd::LaterNow>(v)) {
    auto done = needs_.later_tick();
    if (!done) return Err(std::move(done).error());
    return Armed(std::optional<Answer>(Answer(Answer::Count{*done})));
  }
  if (auto* c = std::get_if<cmd::UndoSend>(&v)) {
    auto restored = owner_.store().outbox().undo_send(c->value, orvel_core::time::now_ms());
    if (!restored) return Err(send_store_fault(restored.error()));
    if (auto r = announce(restored->account); !r) return Err(std::move(r).error());
    return Armed(std::optional<Answer>(draft_answer(std::move(*restored))));
  }
  if (auto* c = std::get_if<cmd::CancelSend>(&v)) {
    if (auto r = cancel_send(c->value); !r) return Err(std::move(r).error());
    return Armed(std::optional<Answer>(Answer(Answer::Action{0})));
  }
  if (auto* c = std::get_if<cmd::DiscardHeldSend>(&v)) {
    auto o = owner_.store().outbox().outgoing(c->value);
    if (!o) return Err(send_store_fault(o.error()));
    auto moved = owner_.store().outbox().discard_held_send(c->value);
    if (!moved) return Err(send_store_fault(moved.error()));
    if (!*moved) return Err(Fault(Fault::Stale{}));
    if (auto r = announce(o->account); !r) return Err(std::move(r).error());
    return Armed(std::optional<Answer>(Answer(Answer::Undone{})));
  }
  if (auto* c = std::get_if<cmd::SendAnyway>(&v)) {
    if (auto r = owner_.store().outbox().send_anyway(c->value, orvel_core::time::now_ms()); !r)
      return Err(send_store_fault(r.error()));
    auto o = owner_.store().outbox().outgoing(c->value);
    if (!o) return Err(send_store_fault(o.error()));
    if (auto r = needs_.schedule_mail(o->account); !r) return Err(std::move(r).error());
    if (auto r = announce(o->account); !r) return Err(std::move(r).error());
    return submission_now(explained(std::move(*o)));
  }
  const auto* drive = std::get_if<cmd::DriveOutgoing>(&v);
  const auto* retry = std::get_if<cmd::RetrySend>(&v);
  if (drive || retry) {
    const std::int64_t sid = drive ? drive->value : retry->value;
    auto o = owner_.store().outbox().outgoing(sid);
    if (!o) return Err(send_store_fault(o.error()));
    switch (drive_of(*o, retry != nullptr, orvel_core::time::now_ms())) {
      case Drive::AsRead:
        return submission_now(std::move(*o));
      case Drive::Full:
        return Err(full());
      case Drive::Invalid:
        return Err(Fault(Fault::Invalid{}));
      case Drive::Deliver:
        break;
    }
    // One delivery at a time per account, and only on a watched one.
    const auto watch = needs_.sync_runs().watches.find(o->account);
    if (watch == needs_.sync_runs().watches.end() || watch->second.delivery_running) return Err(full());
    if (auto r = start_delivery(sid, id, std::nullopt, true, retry != nullptr); !r) return Err(std::move(r).error());
    return Armed(std::nullopt);
  }
  if (auto* c = std::get_if<cmd::Outgoing>(&v)) {
    auto o = owner_.store().outbox().outgoing(c->value);
    if (!o) return Err(send_store_fault(o.error()));
    return submission_now(explained(std::move(*o)));
  }
  if (auto* c = std::get_if<cmd::ListOutgoing>(&v)) {
    auto account = needs_.account_id(c->value);
    if (!account) return Err(std::move(account).error());
    auto list = owner_.store().outbox().outgoing_list(*account);
    if (!list) return Err(send_store_fault(list.error()));
    std::vector<Outgoing> out;
    out.reserve(list->size());
    for (auto& o : *list) out.push_back(explained(std::move(o)));
    return Armed(std::optional<Answer>(Answer(Answer::OutgoingList{std::move(out)})));
  }
  return Err(Fault(Fault::Invalid{}));
}

}  // namespace orvel_engine::worker
