// What the owner carries out itself: the commands routed to it, the pushes of
// background tasks (a sync run's pages among them), finished jobs, and the
// seeding of the demonstration mailbox.

#include <boost/mp11/algorithm.hpp>

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/agents/agent_link.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/jobs/send_check.hpp"
#include "orvel_engine/worker/mail/actions.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/triage/triager.hpp"
#include "orvel_engine/worker/upkeep/maintenance.hpp"
#include "orvel_engine/worker/views/viewer.hpp"
#include "orvel_engine/worker/worker.hpp"
#include "orvel_store/accounts/discovery_store.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/intake/ingest.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/queries/queries.hpp"
#include "orvel_store/upkeep/owner_upkeep.hpp"
#include "source_synthetic/synthetic.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_core::Err;
using orvel_core::Result;

namespace {

template <class K>
constexpr std::size_t kind_of = boost::mp11::mp_find<cmd::Command::Variant, K>::value;
static_assert(cmd::kind_count == 169, "every command kind has its place in the dispatch below");

// What an arm ends with: an answer now, or none when a job it started
// answers the request later.
using Armed = Result<std::optional<Answer>, Fault>;

// Kinds whose handlers are not part of this engine yet.
Armed not_built_yet() { return Err(Fault(Fault::Invalid{})); }

// An arm that answers at once.
Armed answered_now(Outcome outcome) {
  if (!outcome) return Err(std::move(outcome).error());
  return Armed(std::optional<Answer>(std::move(*outcome)));
}

Armed dispatch_command(Worker& w, std::uint64_t id, cmd::Command& command, bool public_only) {
  (void)public_only;  // for the connection jobs of account set-up and discovery
  auto& v = command.v;
  switch (v.index()) {
    // opening, editing and undoing conversations
    case kind_of<cmd::Open>:
      return answered_now(w.mail().open_conversation(std::get<cmd::Open>(v), id));
    case kind_of<cmd::Act>:
      return answered_now(w.mail().act(std::get<cmd::Act>(v)));
    case kind_of<cmd::Undo>:
      return answered_now(w.mail().undo_local(std::get<cmd::Undo>(v).value));
    // message look-up, trash and export
    case kind_of<cmd::LookUpMessages>:
    case kind_of<cmd::TrashMessages>:
    case kind_of<cmd::ExportMessages>:
      return w.mail().message_command(id, command);
    // mail submission
    case kind_of<cmd::SubmitMail>: {
      return answered_now(w.mail().submit_mail(std::get<cmd::SubmitMail>(v)));
    }
    case kind_of<cmd::SubmitMailKeys>: {
      auto& c = std::get<cmd::SubmitMailKeys>(v);
      return answered_now(w.mail().submit_mail_set(
          MailSet{std::move(c.scope), c.revision, std::move(c.action), std::move(c.keys), {}, false}));
    }
    case kind_of<cmd::SubmitMailAll>: {
      auto& c = std::get<cmd::SubmitMailAll>(v);
      return answered_now(w.mail().submit_mail_set(
          MailSet{std::move(c.scope), c.revision, std::move(c.action), {}, std::move(c.except), true}));
    }
    // undo and receipts of mail actions
    case kind_of<cmd::UndoMail>:
      return answered_now(w.mail().undo_mail(std::get<cmd::UndoMail>(v).value));
    case kind_of<cmd::MailReceipt>:
      return answered_now(w.mail().mail_receipt(std::get<cmd::MailReceipt>(v).value));
    // mail batches and write summaries
    case kind_of<cmd::SubmitMailBatch>:
      return answered_now(w.mail().submit_mail_batch(std::get<cmd::SubmitMailBatch>(v)));
    case kind_of<cmd::MailSummary>:
      return answered_now(w.mail().mail_summary(std::get<cmd::MailSummary>(v).value));
    case kind_of<cmd::BulkParts>:
      return answered_now(w.mail().bulk_parts(std::get<cmd::BulkParts>(v).value));
    case kind_of<cmd::SentCounts>:
      return answered_now(w.mail().sent_counts(std::get<cmd::SentCounts>(v).account));
    // labels and mailbox roles
    case kind_of<cmd::CreateLabel>:
      return w.mail().create_label(id, std::get<cmd::CreateLabel>(v));
    case kind_of<cmd::RenameLabel>:
      return w.mail().rename_label(id, std::get<cmd::RenameLabel>(v));
    case kind_of<cmd::DeleteLabel>:
      return w.mail().delete_label(id, std::get<cmd::DeleteLabel>(v));
    case kind_of<cmd::LabelImpact>:
      return answered_now(w.mail().label_impact(std::get<cmd::LabelImpact>(v)));
    case kind_of<cmd::UndoLabel>:
      return w.mail().undo_label(id, std::get<cmd::UndoLabel>(v).value);
    case kind_of<cmd::SetMailboxRole>:
      return answered_now(w.mail().set_mailbox_role(std::get<cmd::SetMailboxRole>(v)));
    // drafts
    case kind_of<cmd::BeginDraft>:
    case kind_of<cmd::PutDraft>:
    case kind_of<cmd::ContinueDraft>:
    case kind_of<cmd::CleanDrafts>:
    case kind_of<cmd::SaveDraftParts>:
    case kind_of<cmd::UndoDiscardDraft>:
    case kind_of<cmd::SaveDraft>:
    case kind_of<cmd::GetDraft>:
    case kind_of<cmd::ListDrafts>:
    case kind_of<cmd::DiscardDraft>:
    case kind_of<cmd::FlushDraft>:
    case kind_of<cmd::ResolveDraft>:
      return w.drafts().draft_command(id, command);
    // attachments
    case kind_of<cmd::AttachFile>:
    case kind_of<cmd::AttachBytes>:
    case kind_of<cmd::AttachPart>:
    case kind_of<cmd::RemoveAttachment>:
    case kind_of<cmd::ReorderAttachments>:
    case kind_of<cmd::Attachment>:
    case kind_of<cmd::SaveAttachment>:
    case kind_of<cmd::CancelAttachment>:
      return w.drafts().attachment_command(id, command);
    // sending
    case kind_of<cmd::SendDraft>:
    case kind_of<cmd::UndoSend>:
    case kind_of<cmd::CancelSend>:
    case kind_of<cmd::DiscardHeldSend>:
    case kind_of<cmd::SendLater>:
    case kind_of<cmd::Reschedule>:
    case kind_of<cmd::LaterNow>:
    case kind_of<cmd::SendAnyway>:
    case kind_of<cmd::DriveOutgoing>:
    case kind_of<cmd::RetrySend>:
    case kind_of<cmd::Outgoing>:
    case kind_of<cmd::ListOutgoing>:
      return w.drafts().send_command(id, command);
    // send checks and the SMTP test
    case kind_of<cmd::RunSendCheck>: {
      auto started = check::start(w, id, std::get<cmd::RunSendCheck>(v));
      if (!started) return Err(std::move(started).error());
      return Armed(std::nullopt);
    }
    case kind_of<cmd::BeginSendCheck>:
    case kind_of<cmd::CheckStep>:
    case kind_of<cmd::SetDefaultFrom>:
      return w.drafts().send_check_command(id, command);
    case kind_of<cmd::ConfirmSendCheck>: {
      auto started = w.drafts().confirm_send_check(id, std::get<cmd::ConfirmSendCheck>(v).value);
      if (!started) return Err(std::move(started).error());
      return Armed(std::nullopt);
    }
    case kind_of<cmd::TestSmtp>:
      if (auto r = w.accounts().test_smtp(id, std::move(std::get<cmd::TestSmtp>(v)), public_only); !r)
        return Err(r.error());
      return Armed(std::nullopt);
    // the agent server
    case kind_of<cmd::ConnectMorvane>:
    case kind_of<cmd::DisconnectMorvane>:
    case kind_of<cmd::MorvaneStatus>:
    case kind_of<cmd::SetMorvaneModel>:
    case kind_of<cmd::Know>:
    case kind_of<cmd::WriteDraft>:
    case kind_of<cmd::SuggestReplies>:
      return w.agents().agent_command(id, command);
    // adding, testing, removing and renaming accounts
    case kind_of<cmd::Test>:
    case kind_of<cmd::Add>:
    case kind_of<cmd::Remove>:
    case kind_of<cmd::RenameAccount>:
      return w.accounts().account_command(id, command, public_only);
    // IMAP preparation and settings
    case kind_of<cmd::PrepareImap>:
    case kind_of<cmd::AddPrepared>:
    case kind_of<cmd::DiscardPrepared>:
    case kind_of<cmd::SetImapPassword>:
    case kind_of<cmd::SetImapIdentity>:
    case kind_of<cmd::ConfigureImapWrites>:
      return w.accounts().account_command(id, command, public_only);
    // discovery, identities and diagnostics
    case kind_of<cmd::Discover>:
    case kind_of<cmd::DiscoverAccount>:
    case kind_of<cmd::NoteIdentityCheck>:
    case kind_of<cmd::RefreshIdentities>:
    case kind_of<cmd::ProviderFacts>:
    case kind_of<cmd::Probe>:
      return w.accounts().account_command(id, command, public_only);
    // Google client registrations
    case kind_of<cmd::AddGoogleClient>:
    case kind_of<cmd::CheckGoogleClient>:
    case kind_of<cmd::ListGoogleClients>:
    case kind_of<cmd::SignInClients>:
    case kind_of<cmd::RenameGoogleClient>:
    case kind_of<cmd::RemoveGoogleClient>:
    case kind_of<cmd::MoveGoogleAccount>:
    case kind_of<cmd::AdoptClients>:
    case kind_of<cmd::AdoptClientNow>:
    case kind_of<cmd::RevokeOldGrant>:
    case kind_of<cmd::KeepOldGrant>:
      return w.accounts().google_client_command(id, command);
    // Google sign-in and write permission
    case kind_of<cmd::AuthorizeGoogleModify>:
    case kind_of<cmd::CancelGoogle>:
    case kind_of<cmd::KeepSignIn>:
    case kind_of<cmd::GoogleRedirect>:
    case kind_of<cmd::DisableGoogleWrites>:
    case kind_of<cmd::StarGoogleMessage>:
    case kind_of<cmd::CompareGoogleStar>:
    case kind_of<cmd::QuotaProbe>:
      return w.accounts().google_sign_in_command(id, command);
    // image permission and upkeep
    case kind_of<cmd::ImageSenders>:
    case kind_of<cmd::AllowImages>:
    case kind_of<cmd::ForbidImages>:
    case kind_of<cmd::SetAutoImages>:
    case kind_of<cmd::DismissRepair>:
    case kind_of<cmd::Unreadable>:
    case kind_of<cmd::RetryUnreadable>:
    case kind_of<cmd::DownloadAnyway>:
      return w.mail().upkeep_command(id, command);
    // sync and attention
    case kind_of<cmd::NetworkChanged>:
    case kind_of<cmd::Sync>:
    case kind_of<cmd::SyncPages>:
    case kind_of<cmd::CheckNow>:
    case kind_of<cmd::CheckNew>:
    case kind_of<cmd::NewMail>:
    case kind_of<cmd::SetForeground>:
    case kind_of<cmd::SearchServer>:
    case kind_of<cmd::Hydrate>:
      return w.sync().attention(id, command);
    // view and reader visibility
    case kind_of<cmd::VisibleScope>:
    case kind_of<cmd::RowsInView>:
    case kind_of<cmd::CloseReaderFor>:
    case kind_of<cmd::CloseReader>:
      return w.viewer().visibility(command);
    // unsubscribing and invitations
    case kind_of<cmd::Unsubscribe>:
      return w.mail().unsubscribe_command(id, command);
    case kind_of<cmd::Invitation>:
    case kind_of<cmd::RespondInvitation>:
      return w.mail().invitation_command(id, command);
    // snoozes, follow-ups and quieting
    case kind_of<cmd::Snooze>:
    case kind_of<cmd::Unsnooze>:
    case kind_of<cmd::Snoozes>:
    case kind_of<cmd::FollowUp>:
    case kind_of<cmd::Unfollow>:
    case kind_of<cmd::FollowUps>:
    case kind_of<cmd::Mute>:
    case kind_of<cmd::Block>:
    case kind_of<cmd::Quiet>:
      return w.triage().triage_command(id, command);
    // rules and the screener
    case kind_of<cmd::Rules>:
    case kind_of<cmd::PutRule>:
    case kind_of<cmd::DeleteRule>:
    case kind_of<cmd::DryRunRule>:
    case kind_of<cmd::RunRule>:
    case kind_of<cmd::UndoRuleRun>:
    case kind_of<cmd::ReadRule>:
      return w.triage().autopilot_command(id, command);
    case kind_of<cmd::SenderChoice>:
    case kind_of<cmd::Screener>:
      return w.triage().triage_command(id, command);
    case kind_of<cmd::SenderGroups>:
      return answered_now(w.triage().sender_groups());
    case kind_of<cmd::ScreenedSenders>:
      return answered_now(w.triage().screener_senders());
    // reading
    case kind_of<cmd::People>:
    case kind_of<cmd::Mesh>:
    case kind_of<cmd::DraftRows>:
    case kind_of<cmd::Directory>:
    case kind_of<cmd::View>:
    case kind_of<cmd::InboxSplits>:
    case kind_of<cmd::StackPreview>:
    case kind_of<cmd::Search>:
    case kind_of<cmd::SearchMail>:
    case kind_of<cmd::SearchMessages>:
    case kind_of<cmd::WatchEvents>:
    case kind_of<cmd::Locate>:
    case kind_of<cmd::Reader>:
    case kind_of<cmd::ListChanges>:
    case kind_of<cmd::FindInConversation>:
    case kind_of<cmd::ConversationTriage>:
    case kind_of<cmd::Summaries>:
    case kind_of<cmd::MonthCounts>:
    case kind_of<cmd::ReaderTail>:
    case kind_of<cmd::ReaderEarlier>:
    case kind_of<cmd::ReaderWithBodies>:
    case kind_of<cmd::RichBody>:
    case kind_of<cmd::Body>:
    case kind_of<cmd::Files>:
      // Answered by the query threads, or by the service's hub.
      return Err(Fault(Fault::Invalid{}));
  }
  return not_built_yet();
}

}  // namespace

asio::awaitable<std::optional<Outcome>> Worker::command(std::uint64_t id, cmd::Command command, api::Asker asker) {
  const bool remote = asker == api::Asker::Remote;
  // Some commands only the person's own app on this computer may give.
  if (remote && cmd::local_only(command)) co_return Outcome(Err(Fault(Fault::Invalid{})));
  // Remote askers may not point account set-up at private addresses, except
  // in a test profile.
  const bool public_only = remote && !settings.fixture;
  Armed armed = dispatch_command(*this, id, command, public_only);
  // Nothing of the command outlives its arm, whichever way the arm ended.
  command = cmd::Command();
  if (!armed) co_return Outcome(Err(std::move(armed).error()));
  if (!*armed) co_return std::nullopt;
  Answer answer = std::move(**armed);
  if (auto* d = std::get_if<Answer::Draft>(&answer.v)) {
    drafts().draft_touched(d->value.draft);
  } else if (auto* a = std::get_if<Answer::Attached>(&answer.v)) {
    drafts().draft_touched(a->draft.draft);
  }
  co_return Outcome(std::move(answer));
}

asio::awaitable<void> Worker::push_page(Push push) {
  auto& v = push.v;
  if (auto* p = std::get_if<Push::Witnesses>(&v)) {
    auto r = store.owner_upkeep().set_witnesses(p->witnesses);
    p->reply.send(r ? Result<void, Fault>() : Result<void, Fault>(Err(orvel_store::to_fault(r.error()))));
  } else if (auto* p = std::get_if<Push::ClaimJob>(&v)) {
    auto w = sync().runs().watches.find(p->job.a);
    if (w == sync().runs().watches.end() || w->second.run != p->run) {
      p->reply.send(Result<bool, Fault>(Err(Fault(Fault::Stale{}))));
    } else {
      auto r = store.owner_upkeep().claim(p->job, p->records, p->claim);
      p->reply.send(r ? Result<bool, Fault>(*r) : Result<bool, Fault>(Err(orvel_store::to_fault(r.error()))));
    }
  } else if (auto* p = std::get_if<Push::Handing>(&v)) {
    p->reply.send(drafts().handing(p->submission));
  } else if (auto* p = std::get_if<Push::ImageStored>(&v)) {
    viewer().image_stored(p->what);
  } else if (auto* p = std::get_if<Push::SignInStep>(&v)) {
    // A step for a sign-in that no longer waits is dropped.
    if (accounts().signing_in(p->request)) event(Event(Event::SignIn{std::move(p->text), p->request, p->flag}));
  } else if (auto* p = std::get_if<Push::Network>(&v)) {
    if (connectivity.watch_network) {
      if (auto r = set_network(p->path); !r) log::note("set_network failed", r.error());
    }
    send_setup = true;
  } else if (auto* p = std::get_if<Push::Power>(&v)) {
    power_notice(p->notice);
  } else if (auto* p = std::get_if<Push::Discovered>(&v)) {
    p->reply.send(accounts().take_discovery(*p));
  } else if (auto* p = std::get_if<Push::Page>(&v)) {
    auto r = co_await sync().take_page(*p);
    if (r) {
      if (auto g = upkeep().prepare_arrivals(); !g) log::note("prepare arrivals", g.error());
      viewer().prefetch_images(false);
    }
    p->reply.send(std::move(r));
  }
  co_return;
}

asio::awaitable<Result<void, Fault>> Worker::seed() {
  // A seeding stopped part-way (a kill, a failed write) is finished by the
  // next one: every account is registered again and every pull goes on from
  // the stored position, so what is stored is kept and nothing comes twice.
  auto complete = store.demo_complete();
  if (!complete) co_return Err(orvel_store::to_fault(complete.error()));
  if (*complete) co_return Result<void, Fault>();
  auto demo_row = store.demo();
  if (!demo_row) co_return Err(orvel_store::to_fault(demo_row.error()));
  auto sources = source_synthetic::accounts(*demo_row);
  for (auto& source : sources) {
    auto discovery = co_await source->discover();
    if (!discovery) co_return Err(Fault::from(discovery.error()));
    if (auto r = store.intake().register_discovery(*discovery); !r)
      co_return Err(orvel_store::to_fault(r.error()));
    const std::string account = discovery->account;
    for (;;) {
      auto progress = store.intake().progress(account, discovery->stream);
      if (!progress) co_return Err(orvel_store::to_fault(progress.error()));
      // Named: GCC 12 frees a temporary argument of a co_await twice.
      const orvel_source::PullRequest request{discovery->stream, progress->checkpoint, progress->continuation, 64,
                                              false};
      auto page = co_await source->pull(request);
      if (!page) co_return Err(Fault::from(page.error()));
      auto ended = store.intake().ingest(account, discovery->stream, *page);
      if (!ended) co_return Err(orvel_store::to_fault(ended.error()));
      if (*ended) break;
    }
    // Mail actions queued on the account are played back before it counts
    // as synced.
    for (;;) {
      auto next = store.queries().next_op(account);
      if (!next) co_return Err(orvel_store::to_fault(next.error()));
      if (!*next) break;
      const std::int64_t op = (*next)->first;
      auto applying = source->apply(std::move((*next)->second));
      auto receipt = co_await std::move(applying);
      if (!receipt) co_return Err(Fault::from(receipt.error()));
      if (auto r = store.queries().settle(account, op, *receipt); !r) co_return Err(orvel_store::to_fault(r.error()));
    }
    if (auto r = store.record_sync_time(account, orvel_core::time::now_ms()); !r)
      co_return Err(orvel_store::to_fault(r.error()));
  }
  co_return Result<void, Fault>();
}

}  // namespace orvel_engine::worker
