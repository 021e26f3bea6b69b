// Starting the delivery of a submission and settling its outcome: the
// owner's side of the delivery task (delivery.hpp). Owner thread.

#include <atomic>
#include <functional>
#include <memory>

#include "orvel_api/fault_client.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/drafts/delivery.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/drafts/relay.hpp"
#include "orvel_engine/worker/jobs/ask_owner.hpp"
#include "orvel_engine/worker/mesh/link.hpp"
#include "orvel_engine/worker/mesh/roles.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_mail/compose.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/smtp_settings.hpp"
#include "orvel_store/accounts/smtp_settings.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/upkeep/owner_upkeep.hpp"
#include "orvel_store/writeback/write_back.hpp"
#include "source_gmail/http/admission.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::FailureKind;
using orvel_source::SendFailure;
using submission::Delivery;

namespace {

Fault delivery_store_fault(const orvel_store::Error& e) { return orvel_store::to_fault(e); }

asio::awaitable<Done> delivery_task(std::string account, std::uint64_t generation, std::int64_t id, bool answer,
                                   bool retry, submission::DeliveryInputs in) {
  // Its Gmail requests go ahead of background work.
  const auto lane = source_gmail::http::Lane::make(0);
  auto running = lane.run(submission::deliver(std::move(in)));
  auto outcome = co_await std::move(running);
  co_return Done(Done::Delivery{std::move(account), generation, id, answer, retry, std::move(outcome)});
}

// Whether the account may still send the held message: its From address is
// still one of its own, its outgoing server is ready, and a delivery check
// still goes to one account of the profile that is not its sender replying.
Result<void, Fault> may_still_send(orvel_store::Store& store, const orvel_store::submission::Payload& p) {
  const auto& account = p.outgoing.account;
  if (p.draft.from) {
    const auto wanted = orvel_mail::email_of(*p.draft.from);
    auto own = store.reader_reads().own_addresses(account);
    if (!own) return Err(delivery_store_fault(own.error()));
    bool found = false;
    for (const auto& a : *own) found = found || (wanted && orvel_mail::email_of(a) == wanted);
    if (!found) return Err(orvel_api::fault::client_fault(FailureKind::Permission, "fromNotVerified"));
  }
  if (!p.outgoing.check_to) {
    auto ready = store.account_book().transport_ready(account);
    if (!ready) return Err(delivery_store_fault(ready.error()));
    if (!*ready) return Err(Fault(Fault::ReadOnly{}));
    return {};
  }
  const std::string& to = *p.outgoing.check_to;
  auto identity = store.reader_reads().identity(to);
  if (!identity) return Err(delivery_store_fault(identity.error()));
  if (to == account && p.outgoing.reply) return Err(Fault(Fault::Invalid{}));
  const auto& recipients = p.draft.fields.to;
  if (recipients.size() != 1 || orvel_mail::email_of(recipients.front()) != orvel_mail::email_of(identity->second))
    return Err(Fault(Fault::Invalid{}));
  return {};
}

// A Gmail account's grant must allow writing mail (a test profile needs no
// grant); one that lost the modify scope asks for it again.
Result<void, Fault> may_write_mail(Owner& owner, std::string_view account) {
  auto rights = owner.store().write_back().write_rights(account);
  if (!rights) return Err(delivery_store_fault(rights.error()));
  if (rights->upgrade) return Err(orvel_api::fault::client_fault(FailureKind::Permission, "modifyScopeRequired"));
  if (!owner.settings().fixture && !rights->read) return Err(Fault(Fault::ReadOnly{}));
  return {};
}

// The delivery's progress callback: its record in the table of running
// deliveries, made now with the cancel flag, follows the upload, and every
// report is broadcast to the clients that listen.
std::function<void(std::uint64_t, std::uint64_t)> progress_fn(
    std::shared_ptr<outfiles::SendingTable> table,
    orvel_core::task::BroadcastSender<orvel_api::mail::OutgoingChange> outgoing, WakeCallback wake, std::int64_t id,
    const std::string& account, std::shared_ptr<std::atomic<bool>> cancel) {
  table->lock()->insert_or_assign(id, outfiles::Sending{0, 0, false, std::move(cancel)});
  return [table, outgoing = std::move(outgoing), wake = std::move(wake), id, account](std::uint64_t sent,
                                                                                      std::uint64_t total) mutable {
    {
      auto entries = table->lock();
      if (auto it = entries->find(id); it != entries->end()) {
        it->second.sent = sent;
        it->second.total = total;
      }
    }
    orvel_api::mail::OutgoingChange change{id, account, "submitting", "", std::pair(sent, total)};
    if (outgoing.send(std::move(change)) > 0 && wake) wake();
  };
}

// The owner records that the message of submission `id` is about to leave.
asio::awaitable<Result<void, Fault>> mark_handing(orvel_core::task::Sender<Push> push, std::int64_t id) {
  co_return co_await ask_owner<void>(push, [id](Ack reply) { return Push::Handing{id, std::move(reply)}; });
}

bool rejected_for_good(const Fault& f) {
  return std::holds_alternative<Fault::Provider>(f.v) || std::holds_alternative<Fault::ReadOnly>(f.v) ||
         std::holds_alternative<Fault::Stale>(f.v) || std::holds_alternative<Fault::Invalid>(f.v);
}

}  // namespace

Result<bool, Fault> Drafts::mesh_guard(std::int64_t id) {
  auto o = owner_.store().outbox().outgoing(id);
  if (!o) return Err(delivery_store_fault(o.error()));
  const std::string& account = o->account;
  const auto now = std::chrono::steady_clock::now();
  const roles::Mesh& roles = needs_.mesh_link().roles;
  const auto look_again = [&](std::chrono::seconds after) {
    if (auto watch = needs_.sync_runs().watches.find(account); watch != needs_.sync_runs().watches.end())
      watch->second.next_sync = now + after;
    needs_.accounts().notify_account(account);
  };
  if (o->state == "held" && relay::sends_wait(roles, now)) {
    // Nothing is claimed before the roles are known.
    look_again(std::chrono::seconds(1));
    return true;
  }
  if (!roles.in_mesh || roles.awaiting_peers || needs_.has_sign_in(account)) return false;
  // This computer cannot deliver the account's mail: its lead does.
  if (!drafting.relays.contains(id)) {
    if (o->state == "held") {
      if (auto lead = relays(roles.lead_of(account))) {
        auto claimed = owner_.store().outbox().claim_submission(id, orvel_core::time::now_ms());
        if (!claimed) return Err(delivery_store_fault(claimed.error()));
        if (*claimed) {
          // The lead may send it from the first moment of the relay on.
          auto handed = owner_.store().outbox().handing(id);
          if (!handed) return Err(delivery_store_fault(handed.error()));
          drafting.relays.insert_or_assign(id, relay::Relay{account, *lead, now, now, 0, false, false});
          drive_relays();
        }
      }
    } else if (o->state == "uncertain") {
      // It may have left already: the person decides; never sent again.
      if (auto r = owner_.store().outbox().send_state(id, "unconfirmed"); !r) return Err(delivery_store_fault(r.error()));
      ORVEL_TRY(owner_.changed({account}, {}, Changed{.directory = true, .list = true}));
    }
  }
  look_again(std::chrono::seconds(15));
  return true;
}

Result<void, Fault> Drafts::start_delivery(std::int64_t id, std::optional<std::uint64_t> request,
                                           std::optional<std::uint64_t> second, bool on_request, bool retry) {
  // In a mesh of the person's computers, held sends wait while the roles
  // settle, and an account led by another computer is relayed to it.
  MeshLink& mesh = needs_.mesh_link();
  if (mesh.joined() && (mesh.roles.in_mesh || mesh.roles.awaiting_peers)) {
    ORVEL_TRY_ASSIGN(bool handled, mesh_guard(id));
    if (handled) {
      // No task answers a command that waits: it gets the submission as it
      // stands now.
      if (request && on_request) {
        auto o = owner_.store().outbox().outgoing(id);
        if (!o) return Err(delivery_store_fault(o.error()));
        owner_.reply(*request,
              Outcome(orvel_api::answer::Answer(orvel_api::answer::Answer::Submission{explained(std::move(*o))})));
      }
      return {};
    }
  }

  // A test double starts its own.
  if (drafting.deliver) return drafting.deliver(submission::DeliveryStart{id, request, second, on_request, retry});

  auto p = owner_.store().outbox().payload(id);
  if (!p) return Err(delivery_store_fault(p.error()));
  const std::string account = p->outgoing.account;
  const bool held = p->outgoing.state == "held";
  // One delivery job per account, and only on a watched one.
  auto watch = needs_.sync_runs().watches.find(account);
  if (watch == needs_.sync_runs().watches.end()) return Err(Fault(Fault::Invalid{}));
  auto thread = owner_.store().outbox().usable_thread(account, p->draft.thread);
  if (!thread) return Err(delivery_store_fault(thread.error()));
  auto copies = owner_.store().outbox().submission_copies(id);
  if (!copies) return Err(delivery_store_fault(copies.error()));
  auto sent = owner_.store().outbox().sent_box(account);
  if (!sent) return Err(delivery_store_fault(sent.error()));
  auto smtp = owner_.store().account_book().smtp(account);
  if (!smtp) return Err(delivery_store_fault(smtp.error()));

  if (held) {
    ORVEL_TRY_ASSIGN(auto google, needs_.accounts().google_config(account));
    auto ok = google ? may_write_mail(owner_, account) : Result<void, Fault>{};
    if (ok) ok = may_still_send(owner_.store(), *p);
    if (!ok) {
      const Fault& f = ok.error();
      if (!rejected_for_good(f)) return Err(f);
      const bool permission = std::holds_alternative<Fault::Provider>(f.v) &&
                              std::get<Fault::Provider>(f.v).value.kind == FailureKind::Permission;
      const SendFailure failure = permission ? SendFailure(SendFailure::SenderNotAllowed{})
                                             : SendFailure(SendFailure::ServerSaidNo{
                                                   std::nullopt, "Account or recipient no longer allowed"});
      if (auto r = owner_.store().outbox().reject_submission(id, failure); !r) return Err(delivery_store_fault(r.error()));
      return owner_.changed({account}, {}, Changed{.directory = true, .list = true});
    }
  }

  ORVEL_TRY_ASSIGN(Remote where, needs_.remote(account));
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));

  const std::int64_t now_ms = orvel_core::time::now_ms();
  if (held) {
    auto claimed = owner_.store().outbox().claim_submission(id, now_ms);
    if (!claimed) return Err(delivery_store_fault(claimed.error()));
    if (!*claimed) return Err(Fault(Fault::Stale{}));
  }
  if (p->outgoing.filing == "pending") {
    if (auto r = owner_.store().outbox().filing_state(id, "filing"); !r) return Err(delivery_store_fault(r.error()));
  }

  const std::uint64_t generation = ++drafting.delivery_generation;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto progress = progress_fn(drafting.sending(), needs_.outgoing(), needs_.wake(), id, account, cancel);
  submission::Sendoff sendoff;
  if (held) drafting.hand_over(id, account, sendoff);

  submission::DeliveryInputs in;
  in.payload = std::move(*p);
  in.thread = std::move(*thread);
  in.copies = std::move(*copies);
  if (!sent->empty()) in.sent_box = std::move(*sent);
  in.remote = std::move(where);
  in.smtp = std::move(*smtp);
  in.connector = needs_.accounts().setup().smtp;
  in.fixture = owner_.settings().fixture;
  in.profile = owner_.profile();
  in.phase = sendoff.phase;
  if (held) {
    in.handing = [push = needs_.push_sender(), id]() { return mark_handing(push, id); };
  }
  in.progress = std::move(progress);
  in.cancel = std::move(cancel);
  if (drafting.filing_waits) in.filing_waits = *drafting.filing_waits;

  watch->second.delivery_running = true;
  auto handle =
      owner_.jobs().spawn(rt->executor(), delivery_task(account, generation, id, on_request, retry, std::move(in)));
  auto& job = drafting.delivery_jobs[account];
  job.generation = generation;
  job.request = request;
  job.second = second;
  job.task = std::move(handle);
  return {};
}

Result<void, Fault> Drafts::handing(std::int64_t id) {
  auto handed = owner_.store().outbox().handing(id);
  if (!handed) return Err(delivery_store_fault(handed.error()));
  if (!*handed) return Err(Fault(Fault::Offline{}));
  return {};
}

void Drafts::finish_delivery(Done::Delivery& done) {
  const std::string& account = done.account;
  const std::int64_t id = done.submission;
  drafting.sending()->lock()->erase(id);
  const std::optional<submission::Sendoff> sendoff = drafting.take_sendoff(id);
  {
    auto watch = needs_.sync_runs().watches.find(account);
    auto job = drafting.delivery_jobs.find(account);
    // An outcome of an older job: the newer one decides.
    if (watch == needs_.sync_runs().watches.end() || job == drafting.delivery_jobs.end() ||
        job->second.generation != done.generation)
      return;
  }

  const std::int64_t now_ms = orvel_core::time::now_ms();
  std::optional<Fault> fault;
  bool written = false;
  const auto failed = [&](const orvel_store::Error& e) { fault = delivery_store_fault(e); };
  auto read = owner_.store().outbox().outgoing(id);
  if (!read) {
    failed(read.error());
  } else if (!done.outcome) {
    fault = done.outcome.error();
  } else {
    const auto& before = *read;
    auto& v = done.outcome->v;
    if (auto* a = std::get_if<Delivery::Accepted>(&v)) {
      auto box = owner_.store().outbox().sent_box(account);
      if (!box) {
        failed(box.error());
      } else if (auto r = owner_.store().outbox().accepted(id, a->entry, a->thread, *box, a->filing, now_ms); !r) {
        failed(r.error());
      } else {
        written = true;
        if (auto c = clean_drafts_for(account); !c) log::note("clean_drafts failed", c.error());
      }
    } else if (std::holds_alternative<Delivery::Uncertain>(v)) {
      if (auto r = owner_.store().outbox().send_state(id, "uncertain"); !r) failed(r.error()); else written = true;
    } else if (std::holds_alternative<Delivery::Canceled>(v)) {
      if (auto r = owner_.store().outbox().cancel_submitting(id); !r) failed(r.error()); else written = true;
    } else if (auto* j = std::get_if<Delivery::Rejected>(&v)) {
      if (auto r = owner_.store().outbox().reject_submission(id, j->failure); !r) failed(r.error()); else written = true;
    } else if (auto* s = std::get_if<Delivery::SentElsewhere>(&v)) {
      if (auto r = owner_.store().outbox().refuse_sent_elsewhere(id, s->entry); !r) failed(r.error()); else written = true;
    } else if (auto* m = std::get_if<Delivery::MaybeSentElsewhere>(&v)) {
      if (auto r = owner_.store().outbox().refuse_maybe_sent(id, m->entry); !r) failed(r.error()); else written = true;
    } else if (auto* t = std::get_if<Delivery::Retry>(&v)) {
      if (auto r = owner_.store().owner_upkeep().requeue_send(id, now_ms); !r) {
        failed(r.error());
      } else {
        if (auto c = owner_.changed({account}, {}, Changed{.directory = true}); !c)
          log::note("changed failed", c.error());
        fault = t->fault;
      }
    } else if (auto* f = std::get_if<Delivery::Found>(&v)) {
      if (f->found) {
        const auto apply = [&]() -> Result<void, orvel_store::Error> {
          ORVEL_TRY_ASSIGN(auto box, owner_.store().outbox().sent_box(account));
          if (before.state != "accepted")
            ORVEL_TRY(owner_.store().outbox().accepted(id, f->found->entry, f->found->conversation, box, "confirmed", now_ms));
          ORVEL_TRY(owner_.store().intake().ingest_target(account, f->found->changes));
          if (before.filing == "deciding")
            ORVEL_TRY(
                owner_.store().outbox().learned_filing(id, static_cast<std::uint8_t>(submission::AppendCopy::ServerFiles)));
          return owner_.store().outbox().filing_state(id, "confirmed");
        };
        if (auto r = apply(); !r) failed(r.error()); else written = true;
      } else if (before.state == "accepted") {
        if (auto r = owner_.store().outbox().filing_state(id, "unconfirmed"); !r) failed(r.error()); else written = true;
      } else if (!done.retry) {
        if (auto r = owner_.store().outbox().send_state(id, "unconfirmed"); !r) failed(r.error()); else written = true;
      } else {
        if (auto r = owner_.store().outbox().rehold(id, now_ms); !r) failed(r.error()); else written = true;
      }
    } else if (auto* g = std::get_if<Delivery::Filing>(&v)) {
      const auto apply = [&]() -> Result<void, orvel_store::Error> {
        if (before.filing == "deciding" && g->filing == "pending")
          ORVEL_TRY(owner_.store().outbox().learned_filing(id, static_cast<std::uint8_t>(submission::AppendCopy::Append)));
        return owner_.store().outbox().filing_state(id, g->filing);
      };
      if (auto r = apply(); !r) failed(r.error()); else written = true;
    }
  }
  if (written) {
    if (auto c = owner_.changed({account}, {}, Changed{.directory = true, .list = true}); !c) fault = c.error();
    if (auto r = owner_.store().owner_upkeep().collect_blobs(owner_.profile()); !r)
      log::note("store: collect_blobs failed", r.error());
  }

  auto watch = needs_.sync_runs().watches.find(account);
  if (watch == needs_.sync_runs().watches.end()) {
    log::note_text("account removed while its job ran", "finish");
    return;
  }
  submission::DeliveryJob job;
  if (auto it = drafting.delivery_jobs.find(account); it != drafting.delivery_jobs.end()) {
    job = std::move(it->second);
    drafting.delivery_jobs.erase(it);
  }
  watch->second.delivery_running = false;

  if (fault) {
    Fault ended = *fault;
    bool interrupt = true;
    if (sendoff) {
      std::uint8_t expected = 0;
      // Never handed over: back in the queue.
      if (sendoff->phase->compare_exchange_strong(expected, 2)) {
        if (auto r = owner_.store().owner_upkeep().requeue_send(id, now_ms); !r) {
          ended = Fault(Fault::Storage{});
          interrupt = false;
        }
      }
    }
    if (interrupt) {
      if (auto r = owner_.store().owner_upkeep().interrupt_submission(account); !r) ended = Fault(Fault::Storage{});
    }
    // The request that waits for the account's job, a command's or a sync's.
    if (job.request) owner_.reply(*job.request, Outcome(Err(ended)));
    needs_.sync_end(account, ended);
    return;
  }
  if (!done.answer) {
    if (auto r = needs_.start_sync(account, job.request, job.second); !r) {
      if (job.request) owner_.reply(*job.request, Outcome(Err(r.error())));
      needs_.sync_end(account, r.error());
    }
    return;
  }
  watch->second.next_sync = std::chrono::steady_clock::now();
  needs_.accounts().notify_account(account);
  if (job.request) {
    auto o = owner_.store().outbox().outgoing(id);
    if (!o) {
      owner_.reply(*job.request, Outcome(Err(delivery_store_fault(o.error()))));
    } else {
      owner_.reply(*job.request, Outcome(orvel_api::answer::Answer(
                                     orvel_api::answer::Answer::Submission{explained(std::move(*o))})));
    }
  }
}

}  // namespace orvel_engine::worker
