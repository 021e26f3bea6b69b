// Confirming a send check: the owner's checks before the search, the search
// on both servers (a job), and the settling of what it found. Owner thread,
// except the job.

#include "orvel_engine/worker/drafts/confirm_check.hpp"

#include <cstdio>
#include <cstdlib>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/api.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_mail/compose.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/writeback/write_back.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::FoundMail;

namespace {

Fault confirm_store_fault(const orvel_store::Error& e) { return orvel_store::to_fault(e); }

// The entry a change of a found message describes, when it describes one.
const orvel_source::Entry* described_entry(const orvel_source::Change& c) {
  if (auto* e = std::get_if<orvel_source::Change::Entry>(&c.v)) return &e->value;
  return nullptr;
}

using Finds = std::tuple<std::optional<FoundMail>, std::optional<FoundMail>, std::string>;

asio::awaitable<Result<Finds, Fault>> confirm_search(check::Confirming& c) {
  if (!c.opener) co_return Err(Fault(Fault::Invalid{}));
  auto sender = co_await c.opener->source(c.sender, c.profile);
  if (!sender) co_return Err(std::move(sender).error());
  auto receiver = co_await c.opener->source(c.receiver, c.profile);
  if (!receiver) co_return Err(std::move(receiver).error());
  // A provider that rewrote the Message-ID of the sent copy is asked for it.
  std::string mid = c.mid;
  if (c.remote_entry) {
    auto asking = (*sender)->stored_mid(*c.remote_entry);
    auto stored = co_await std::move(asking);
    if (!stored) co_return Err(Fault::from(stored.error()));
    if (*stored) mid = std::move(**stored);
  }
  const std::string bare = orvel_mail::bare_id(mid).value_or(mid);
  auto in_inbox = (*receiver)->find_mail(bare, c.inbox);
  auto inbox = co_await std::move(in_inbox);
  if (!inbox) co_return Err(Fault::from(inbox.error()));
  auto in_sent = (*sender)->find_mail(bare, c.sent_box);
  auto sent = co_await std::move(in_sent);
  if (!sent) co_return Err(Fault::from(sent.error()));
  co_return Finds(std::move(*sent), std::move(*inbox), std::move(mid));
}

bool confirm_log_on() { return std::getenv("ORVEL_LOG") != nullptr; }

std::string stored_text(const std::optional<std::pair<std::string, std::string>>& copy) {
  if (!copy) return "None";
  return "Some((" + orvel_core::json::debug_text(copy->first) + ", " + orvel_core::json::debug_text(copy->second) +
         "))";
}

}  // namespace

namespace submission {

bool matched_author(const FoundMail& found, std::string_view author, std::optional<std::string_view> recipient) {
  for (const auto& c : found.changes) {
    const auto* entry = described_entry(c);
    if (!entry || entry->id != found.entry) continue;
    if (!entry->author.address || !orvel_text::ascii_iequals(*entry->author.address, author)) continue;
    if (!recipient) return true;
    for (const auto* list : {&entry->to, &entry->cc})
      for (const auto& r : *list)
        if (r.address && orvel_text::ascii_iequals(*r.address, *recipient)) return true;
  }
  return false;
}

}  // namespace submission

namespace check {

asio::awaitable<Done> confirm_job(Confirming c) {
  auto outcome = co_await confirm_search(c);
  co_return Done(Done::SendCheckFound{c.request, c.check, std::move(c.sender.account), c.sender_generation,
                                      std::move(c.receiver.account), c.receiver_generation, std::move(outcome)});
}

}  // namespace check

Result<void, Fault> Drafts::confirm_send_check(std::uint64_t request, std::int64_t submission) {
  auto o = owner_.store().outbox().outgoing(submission);
  if (!o) return Err(Fault(Fault::Invalid{}));  // no such submission
  if (!o->check_to || o->state != "accepted") return Err(Fault(Fault::Invalid{}));
  const std::string sender = o->account;
  const std::string receiver = *o->check_to;
  if (o->reply && receiver == sender) return Err(Fault(Fault::Invalid{}));
  auto identity = owner_.store().reader_reads().identity(receiver);
  if (!identity) return Err(confirm_store_fault(identity.error()));
  auto envelope = owner_.store().outbox().submission_envelope(submission);
  if (!envelope) return Err(confirm_store_fault(envelope.error()));
  // Only a message to the receiver alone can be told apart there.
  if (envelope->size() != 1 || envelope->front() != identity->second) return Err(Fault(Fault::Invalid{}));
  auto sent_box = owner_.store().outbox().sent_box(sender);
  if (!sent_box) return Err(confirm_store_fault(sent_box.error()));
  auto inbox = owner_.store().account_book().collection_role(receiver, "inbox");
  if (!inbox) return Err(confirm_store_fault(inbox.error()));
  ORVEL_TRY_ASSIGN(auto sender_remote, needs_.remote(sender));
  ORVEL_TRY_ASSIGN(auto receiver_remote, needs_.remote(receiver));
  // The result is applied only to the accounts as they were at the start;
  // an account nobody tracks could never take it.
  auto sender_watch = needs_.sync_runs().watches.find(sender);
  auto receiver_watch = needs_.sync_runs().watches.find(receiver);
  if (sender_watch == needs_.sync_runs().watches.end() || receiver_watch == needs_.sync_runs().watches.end())
    return Err(Fault(Fault::Invalid{}));
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  check::Confirming job{needs_.sync_runs().opener(),
                        owner_.profile(),
                        request,
                        submission,
                        std::move(sender_remote),
                        sender_watch->second.generation,
                        std::move(receiver_remote),
                        receiver_watch->second.generation,
                        o->mid,
                        o->remote_entry,
                        std::move(*sent_box),
                        std::move(*inbox)};
  owner_.jobs().spawn(rt->executor(), check::confirm_job(std::move(job)));
  return {};
}

void Drafts::apply_send_check_found(Done::SendCheckFound& done) {
  if (!done.outcome) {
    owner_.reply(done.request, Outcome(Err(std::move(done.outcome).error())));
    return;
  }
  auto& [sent, inbox, mid] = *done.outcome;
  owner_.reply(done.request, finish_check(done, std::move(sent), std::move(inbox), mid));
}

Outcome Drafts::finish_check(const Done::SendCheckFound& done, std::optional<FoundMail> sent,
                             std::optional<FoundMail> inbox, const std::string& mid) {
  for (const auto& [account, generation] :
       {std::pair(done.sender, done.sender_generation), std::pair(done.receiver, done.receiver_generation)}) {
    auto w = needs_.sync_runs().watches.find(account);
    if (w == needs_.sync_runs().watches.end() || w->second.generation != generation) return Err(Fault(Fault::Stale{}));
  }
  auto o = owner_.store().outbox().outgoing(done.check);
  if (!o) return Err(confirm_store_fault(o.error()));
  auto identity = owner_.store().reader_reads().identity(done.receiver);
  if (!identity) return Err(confirm_store_fault(identity.error()));
  const std::string& to = identity->second;
  // Only a copy written by the sender to the receiver is the check message.
  const bool sent_matches = sent && submission::matched_author(*sent, o->sender, to);
  const bool inbox_matches = inbox && submission::matched_author(*inbox, o->sender, to);
  if (confirm_log_on())
    std::fprintf(stderr, "send check: found sent=%s inbox=%s (by %s); author matches sent=%s inbox=%s\n",
                 sent ? "true" : "false", inbox ? "true" : "false", mid.c_str(), sent_matches ? "true" : "false",
                 inbox_matches ? "true" : "false");
  if (!sent_matches) sent.reset();
  if (!inbox_matches) inbox.reset();
  if (sent) {
    if (auto r = owner_.store().intake().ingest_target(done.sender, sent->changes); !r)
      return Err(confirm_store_fault(r.error()));
  }
  if (inbox) {
    if (auto r = owner_.store().intake().ingest_target(done.receiver, inbox->changes); !r)
      return Err(confirm_store_fault(r.error()));
  }
  auto sent_box = owner_.store().outbox().sent_box(done.sender);
  if (!sent_box) return Err(confirm_store_fault(sent_box.error()));
  auto receiver_inbox = owner_.store().account_book().collection_role(done.receiver, "inbox");
  if (!receiver_inbox) return Err(confirm_store_fault(receiver_inbox.error()));
  auto stored_sent = owner_.store().outbox().local_match(done.sender, mid, *sent_box);
  if (!stored_sent) return Err(confirm_store_fault(stored_sent.error()));
  auto stored_inbox = owner_.store().outbox().local_match(done.receiver, mid, *receiver_inbox);
  if (!stored_inbox) return Err(confirm_store_fault(stored_inbox.error()));
  if (confirm_log_on())
    std::fprintf(stderr, "send check: stored sent=%s inbox=%s\n", stored_text(*stored_sent).c_str(),
                 stored_text(*stored_inbox).c_str());
  bool threads = stored_sent->has_value() && stored_inbox->has_value();
  if (o->reply) {
    // The reply must sit in its parent's conversation on both sides.
    const auto& parent = o->draft.draft.parent_id;
    if (!parent) return Err(Fault(Fault::Invalid{}));
    auto sender_inbox = owner_.store().account_book().collection_role(done.sender, "inbox");
    if (!sender_inbox) return Err(confirm_store_fault(sender_inbox.error()));
    auto receiver_sent = owner_.store().outbox().sent_box(done.receiver);
    if (!receiver_sent) return Err(confirm_store_fault(receiver_sent.error()));
    auto parent_here = owner_.store().outbox().local_match(done.sender, *parent, *sender_inbox);
    if (!parent_here) return Err(confirm_store_fault(parent_here.error()));
    auto parent_there = owner_.store().outbox().local_match(done.receiver, *parent, *receiver_sent);
    if (!parent_there) return Err(confirm_store_fault(parent_there.error()));
    threads = threads && parent_here->has_value() && parent_there->has_value() &&
              (*stored_sent)->second == (*parent_here)->second && (*stored_inbox)->second == (*parent_there)->second;
  }
  if (sent && inbox && threads) {
    if (auto r = owner_.store().outbox().confirm_check(done.check); !r) return Err(confirm_store_fault(r.error()));
    // The confirmation stands whatever tidying makes of its copies.
    if (auto r = tidy_checks(false); !r) log::note("check messages", r.error());
  }
  ORVEL_TRY(
      owner_.changed({done.sender, done.receiver}, {}, Changed{.directory = true, .list = true, .reader = true}));
  return Outcome(Answer(Answer::SendCheck{sent.has_value(), inbox.has_value(), threads}));
}

Result<void, Fault> Drafts::tidy_checks(bool at_start) {
  // A copied profile leaves the original's mail alone.
  if (api::profile_copy()) return {};
  if (at_start) {
    auto canceled = owner_.store().outbox().cancel_held_checks();
    if (!canceled) return Err(confirm_store_fault(canceled.error()));
    if (*canceled != 0)
      log::note("check messages", std::to_string(*canceled) + " held check message(s) canceled at start");
  }
  auto copies = owner_.store().outbox().check_copies();
  if (!copies) return Err(confirm_store_fault(copies.error()));
  const std::int64_t now = orvel_core::time::now_ms();
  const orvel_api::mail::MailAction trash(orvel_api::mail::MailAction::Trash{});
  std::vector<std::string> touched;
  for (const auto& [account, entries] : *copies) {
    auto rights = owner_.store().write_back().write_rights(account);
    if (!rights || rights->upgrade || (!rights->read && !owner_.settings().fixture)) continue;
    bool queued = false;
    for (const auto& entry : entries) {
      auto conversation = owner_.store().reader_reads().entry_conversation(account, entry);
      if (!conversation) return Err(confirm_store_fault(conversation.error()));
      if (!*conversation) continue;
      auto q = owner_.store().write_back().queue_mail(account, **conversation, {entry}, trash, now);
      if (!q) {
        if (q.error().message() != "already in trash") log::note("check message kept", account + ": " + q.error().message());
        continue;
      }
      queued = true;
    }
    if (!queued) continue;
    ORVEL_TRY(needs_.schedule_mail(account));
    touched.push_back(account);
  }
  if (!touched.empty())
    ORVEL_TRY(owner_.changed(std::move(touched), {}, Changed{.directory = true, .list = true, .reader = true}));
  return {};
}

}  // namespace orvel_engine::worker
