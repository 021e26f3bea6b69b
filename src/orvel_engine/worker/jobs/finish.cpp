// The routing of finished jobs: each value goes to the handler of the
// feature that started the job, is converted and answered, or is applied
// here; values that went stale meanwhile are dropped or answered Stale.
// Nothing fails out of here: failures become answers or engine log lines.
//
// Kinds whose handlers are not part of this engine yet go to `not_applied`,
// which notes the handler's name and answers a waiting request Invalid, so
// that no request waits for a result nobody applies.

#include "orvel_api/fault_client.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/agents/agent_link.hpp"
#include "orvel_engine/worker/bodies/body_reader.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/mail/actions.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/triage/triager.hpp"
#include "orvel_engine/worker/upkeep/maintenance.hpp"
#include "orvel_engine/worker/views/viewer.hpp"
#include "orvel_engine/worker/worker.hpp"
#include "orvel_store/facts/mail_facts.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using orvel_api::answer::Answer;
using orvel_core::Err;

namespace {

// The handler a handed-over kind goes to.
template <class D>
constexpr std::string_view handed_to() {
  if constexpr (std::is_same_v<D, Done::Invitation>) {
    return "finish_invitations";
  } else if constexpr (std::is_same_v<D, Done::AdoptPrompted>) {
    return "finish_adopt_prompted";
  } else if constexpr (std::is_same_v<D, Done::GrantRevoked>) {
    return "finish_revoke";
  } else if constexpr (std::is_same_v<D, Done::AdoptionProved>) {
    return "finish_adoption";
  } else if constexpr (std::is_same_v<D, Done::ClientChecked>) {
    return "finish_client";
  } else if constexpr (std::is_same_v<D, Done::GmailBatch>) {
    return "finish_batch";
  } else if constexpr (std::is_same_v<D, Done::Asked>) {
    return "finish_asked";
  } else if constexpr (std::is_same_v<D, Done::AgentConnected>) {
    return "open_connected";
  } else if constexpr (std::is_same_v<D, Done::SnoozeFolders>) {
    return "apply_snooze_folders";
  } else if constexpr (std::is_same_v<D, Done::Attached>) {
    return "finish_attached";
  } else if constexpr (std::is_same_v<D, Done::Head>) {
    return "finish_head";
  } else if constexpr (std::is_same_v<D, Done::Attachment>) {
    return "finish_attachment";
  } else {
    return "finish";
  }
}

void not_applied(Worker& w, std::string_view handler, std::uint64_t request) {
  log::note("job result not applied", handler);
  if (request != 0) w.reply(request, Outcome(Err(Fault(Fault::Invalid{}))));
}

// Convert and reply: a failed job's fault is the answer; a success waits
// for its result handler.
template <class R>
void convert_or_later(Worker& w, std::string_view handler, std::uint64_t request, const R& outcome) {
  if (!outcome) {
    if (request != 0) w.reply(request, Outcome(Err(outcome.error())));
    return;
  }
  not_applied(w, handler, request);
}

void finish_sync(Worker& w, Done::Sync& done) {
  auto found = w.sync().runs().watches.find(done.account);
  if (found == w.sync().runs().watches.end() || found->second.run != done.run) {
    // The run of a watch that was replaced: its end applies to nothing, but
    // its handle must not keep the account busy.
    auto task = w.sync().runs().sync_tasks.find(done.account);
    if (task != w.sync().runs().sync_tasks.end() && task->second.is_finished()) w.sync().runs().sync_tasks.erase(task);
    return;
  }
  // A pass that held mail back on a limited network looks at the newest
  // mail again at once (without a mesh the held-back set decides).
  const bool again = done.outcome && !*done.outcome && w.sync().runs().held_back()->lock()->contains(done.account);
  // The end of the pass also starts the step check of a caught-up account.
  w.sync().sync_end(done.account, done.outcome);
  if (again) {
    auto google = w.accounts().google_config(done.account);
    if (google && *google) {
      if (auto r = w.sync().check_head(done.account); !r) log::note("check_head failed", r.error());
    }
  }
}

void finish_google_answer(Worker& w, Done::GoogleAnswer& done) {
  auto found = w.sync().runs().watches.find(done.account);
  Outcome outcome = std::move(done.outcome);
  if (found == w.sync().runs().watches.end() || found->second.generation != done.generation)
    outcome = Err(Fault(Fault::Stale{}));
  if (!outcome) {
    // A refused grant marks the account; a store failure doing so is the answer.
    if (auto r = w.accounts().grant_error(done.account, outcome.error()); !r) outcome = Err(std::move(r).error());
  }
  w.reply(done.request, std::move(outcome));
}

void finish_one_click(Worker& w, Done::OneClick& done) {
  if (!done.outcome) {
    w.reply(done.request, Outcome(Err(done.outcome.error())));
    return;
  }
  const std::uint16_t status = *done.outcome;
  if (status >= 200 && status <= 299) {
    if (auto r = w.store.mail_facts().unsubscribed(done.account, done.message, "oneClick", orvel_core::time::now_ms()); !r)
      log::note("store: unsubscribed failed", r.error());
    w.reply(done.request, Outcome(Answer(Answer::Configured{})));
    return;
  }
  w.reply(done.request,
          Outcome(Err(orvel_api::fault::client_fault(orvel_source::FailureKind::Refused, "unsubscribeRefused"))));
}

void finish_step_check(Worker& w, Done::StepCheck& done) {
  if (!done.outcome) {
    if (done.request)
      w.reply(*done.request, Outcome(Err(done.outcome.error())));
    else
      log::note("step check", done.outcome.error());
    return;
  }
  w.accounts().step_checked(done);
}

}  // namespace

asio::awaitable<void> Worker::finish(Done done) {
  Worker& w = *this;
  auto& v = done.v;
  if (auto* d = std::get_if<Done::Sync>(&v)) {
    finish_sync(w, *d);
  } else if (auto* d = std::get_if<Done::Answered>(&v)) {
    if (d->request != 0) reply(d->request, std::move(d->outcome));
  } else if (auto* d = std::get_if<Done::ProviderFacts>(&v)) {
    reply(d->request, Outcome(Answer(Answer::ProviderFacts{std::move(d->facts)})));
  } else if (auto* d = std::get_if<Done::Interpreted>(&v)) {
    orvel_api::know::KnowAnswer know(
        orvel_api::know::KnowAnswer::Interpreted{std::move(d->text), std::move(d->query), true});
    reply(d->request, Outcome(Answer(Answer::Know{std::move(know)})));
  } else if (auto* d = std::get_if<Done::RuleRead>(&v)) {
    triage().finish_rule_read(d->request, d->generation, std::move(d->plain), std::move(d->merged));
  } else if (auto* d = std::get_if<Done::UnsubscribeAgent>(&v)) {
    mail().unsub_agent_done(std::move(*d));
  } else if (auto* d = std::get_if<Done::StepCheck>(&v)) {
    finish_step_check(w, *d);
  } else if (auto* d = std::get_if<Done::GoogleAnswer>(&v)) {
    finish_google_answer(w, *d);
  } else if (auto* d = std::get_if<Done::OneClick>(&v)) {
    finish_one_click(w, *d);
  } else if (auto* d = std::get_if<Done::Invitation>(&v)) {
    mail().finish_invitations(*d);
  } else if (auto* d = std::get_if<Done::Label>(&v)) {
    mail().finish_label(d->request, d->account, d->job, std::move(d->outcome));
  } else if (auto* d = std::get_if<Done::Reread>(&v)) {
    upkeep().finish_reread(d->account, d->messages, std::move(d->outcome));
  } else if (auto* d = std::get_if<Done::AuthFill>(&v)) {
    // Stored only while this computer still fetches the account itself.
    if (!mesh().fetches(d->account)) d->outcome = Err(Fault(Fault::Stale{}));
    upkeep().finish_auth_fill(d->account, std::move(d->outcome));
  } else if (auto* d = std::get_if<Done::TableCheck>(&v)) {
    upkeep().finish_scrub(d->passed);
  } else if (auto* d = std::get_if<Done::AttachmentScan>(&v)) {
    bodies().finish_attachment_scan(*d);
  } else if (auto* d = std::get_if<Done::GoogleSignIn>(&v)) {
    accounts().finish_google_sign_in(*d);
  } else if (auto* d = std::get_if<Done::MicrosoftSignIn>(&v)) {
    accounts().finish_ms(*d);
  } else if (auto* d = std::get_if<Done::Probed>(&v)) {
    accounts().finish_probe(*d);
  } else if (auto* d = std::get_if<Done::AgentConnected>(&v)) {
    agents().open_connected(d->request);
  } else if (auto* d = std::get_if<Done::GrantRevoked>(&v)) {
    accounts().finish_revoke(*d);
  } else if (auto* d = std::get_if<Done::AdoptPrompted>(&v)) {
    accounts().finish_adopt_prompted(*d);
  } else if (auto* d = std::get_if<Done::AdoptionProved>(&v)) {
    accounts().finish_adoption(*d);
  } else if (auto* d = std::get_if<Done::ClientChecked>(&v)) {
    accounts().finish_client(*d);
  } else if (auto* d = std::get_if<Done::Delivery>(&v)) {
    drafts().finish_delivery(*d);
  } else if (auto* d = std::get_if<Done::Attached>(&v)) {
    drafts().finish_attached(*d);
  } else if (auto* d = std::get_if<Done::PartFetched>(&v)) {
    drafts().finish_part(*d);
  } else if (auto* d = std::get_if<Done::DraftSaved>(&v)) {
    drafts().finish_draft_save(*d);
  } else if (auto* d = std::get_if<Done::DraftCleanup>(&v)) {
    drafts().finish_draft_cleanup(*d);
  } else if (auto* d = std::get_if<Done::Attachment>(&v)) {
    mail().finish_attachment(*d);
  } else if (auto* d = std::get_if<Done::Bodies>(&v)) {
    bodies().finish_bodies(*d);
  } else if (auto* d = std::get_if<Done::ThreadBodies>(&v)) {
    bodies().finish_thread_body(*d);
  } else if (auto* d = std::get_if<Done::MailWrite>(&v)) {
    sync().finish_mail(*d);
  } else if (auto* d = std::get_if<Done::ImapBatch>(&v)) {
    sync().finish_imap_batch(*d);
  } else if (auto* d = std::get_if<Done::ImapRecovery>(&v)) {
    sync().finish_imap_recovery(*d);
  } else if (auto* d = std::get_if<Done::GmailBatch>(&v)) {
    sync().finish_batch(*d);
  } else if (auto* d = std::get_if<Done::ImapAccount>(&v)) {
    accounts().finish_imap_account(*d);
  } else if (auto* d = std::get_if<Done::LookedUp>(&v)) {
    auto answer =
        d->outcome ? bodies().apply_looked_up(d->account, std::move(*d->outcome)) : Outcome(Err(d->outcome.error()));
    if (d->request != 0) reply(d->request, std::move(answer));
  } else if (auto* d = std::get_if<Done::SendAs>(&v)) {
    Outcome saved = w.accounts().apply_send_as(*d);
    if (d->request != 0) w.reply(d->request, std::move(saved));
  } else if (auto* d = std::get_if<Done::SnoozeFolders>(&v)) {
    const Outcome made = w.accounts().apply_snooze_folders(*d);
    w.triage().snooze_label_made(d->account, made);
  } else if (auto* d = std::get_if<Done::DraftAfterBody>(&v)) {
    w.drafts().apply_draft_after_body(*d);
  } else if (auto* d = std::get_if<Done::SendAsForCheck>(&v)) {
    w.drafts().apply_send_as_for_check(*d);
  } else if (auto* d = std::get_if<Done::SendCheckFound>(&v)) {
    w.drafts().apply_send_check_found(*d);
  } else if (auto* d = std::get_if<Done::SmtpTested>(&v)) {
    reply(d->request, accounts().apply_smtp_tested(*d));
  } else if (auto* d = std::get_if<Done::SmtpSetUp>(&v)) {
    accounts().smtp_set_up(*d);
  } else if (auto* d = std::get_if<Done::ComposeHeaders>(&v)) {
    w.drafts().apply_compose_headers(*d);
  } else if (auto* d = std::get_if<Done::WritableFolders>(&v)) {
    accounts().apply_writable_folders(*d);
  } else if (auto* d = std::get_if<Done::ImapPassword>(&v)) {
    accounts().apply_imap_password(*d);
  } else if (auto* d = std::get_if<Done::Mesh>(&v)) {
    mesh().came(std::move(d->came));
  } else if (auto* d = std::get_if<Done::Head>(&v)) {
    co_await w.sync().finish_head(*d);
  } else if (auto* d = std::get_if<Done::Idle>(&v)) {
    w.sync().finish_idle(*d);
  } else if (auto* d = std::get_if<Done::Repair>(&v)) {
    w.upkeep().finish_repair(*d);
  } else if (auto* d = std::get_if<Done::Snippets>(&v)) {
    w.viewer().finish_snippet(*d);
  } else if (auto* d = std::get_if<Done::ServerSearch>(&v)) {
    w.sync().finish_server_search(*d);
  } else if (std::holds_alternative<Done::LaunchCheck>(v)) {
    // Its job already wrote the check marker or noted the damage.
  } else {
    // Hand-over kinds whose handlers come with their features.
    std::visit(
        [&](auto& d) {
          using D = std::decay_t<decltype(d)>;
          std::uint64_t request = 0;
          if constexpr (requires { d.request; }) {
            if constexpr (std::is_same_v<decltype(d.request), std::uint64_t>)
              request = d.request;
            else
              request = d.request.value_or(0);
          }
          not_applied(w, handed_to<D>(), request);
        },
        v);
  }
  co_return;
}

}  // namespace orvel_engine::worker
