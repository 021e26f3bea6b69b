// The draft commands: beginning, writing whole, saving, reading, listing,
// discarding and restoring drafts, and moving their server saves. Owner
// thread; store work runs here, the provider's share in jobs.

#include "orvel_api/fault_client.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/jobs/provider_jobs.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_mail/compose.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_store/sending/drafts_compose.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/sql.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_engine::worker {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;
using orvel_mail::Draft;
using Armed = Result<std::optional<Answer>, Fault>;

namespace {

constexpr std::size_t kQuoteLimit = 2097152;

Fault store_fault(const orvel_store::Error& e) { return orvel_store::to_fault(e); }

// Wall-clock milliseconds, read once per command.
std::int64_t wall_ms() { return orvel_core::time::now_ms(); }

}  // namespace

Answer Drafts::draft_answer(Draft draft) {
  if (!std::holds_alternative<orvel_mail::DraftServer::SentElsewhere>(draft.server.v)) {
    draft.server = draft_server(draft);
    draft.other_version = draft_other(draft.id);
  }
  return Answer(Answer::Draft{orvel_api::drafts::Enveloped{std::move(draft)}});
}

Result<Draft, Fault> Drafts::carried_origin(const std::string& account, orvel_mail::Mode mode,
                                            const std::optional<std::string>& parent,
                                            const std::optional<std::string>& from) {
  auto own = owner_.store().reader_reads().own_addresses(account);
  if (!own) return Err(store_fault(own.error()));
  std::optional<orvel_mail::Origin> origin;
  if (parent) {
    auto read = owner_.store().outbox().origin(account, *parent);
    if (!read) return Err(store_fault(read.error()));
    // A parent without compose headers (or gone) cannot be answered.
    if (!*read) return Err(Fault(Fault::Invalid{}));
    origin = std::move(*read);
  }
  std::int32_t offset = 0;
  if (origin && origin->date_ms)
    offset = static_cast<std::int32_t>(orvel_core::time::LocalClock::system(*origin->date_ms).offset_s);
  auto made = orvel_mail::make_draft_at(account, *own, mode, origin, offset);
  if (!made) return Err(Fault(Fault::Invalid{}));
  // A reply or forward proposes the own address its parent arrived at; the
  // store chooses among the account's identities.
  std::vector<std::string> candidates;
  if (parent) {
    auto arrived = owner_.store().reader_reads().arrived_at(account, *parent);
    if (!arrived) return Err(store_fault(arrived.error()));
    if (*arrived) candidates.push_back(std::move(**arrived));
  }
  auto chosen = select_from(owner_.store(), account, from, candidates);
  if (!chosen) return Err(store_fault(chosen.error()));
  made->from = std::move(chosen->address);
  return std::move(*made);
}

Result<Draft, Fault> Drafts::begin_draft(const std::string& account, orvel_mail::Mode mode,
                                         const std::optional<std::string>& parent,
                                         const std::optional<std::string>& from) {
  auto made = carried_origin(account, mode, parent, from);
  if (!made) return made;
  if (auto r = owner_.store().outbox().save_new_draft(*made); !r) return Err(store_fault(r.error()));
  return made;
}

Result<void, Fault> Drafts::begin_draft_as(std::uint64_t request, const std::string& account, orvel_mail::Mode mode,
                                           const std::optional<std::string>& parent,
                                           const std::optional<std::string>& from, const std::string& id) {
  if (!orvel_mail::is_uuid(id)) return Err(Fault(Fault::Invalid{}));
  auto gone = owner_.store().outbox().draft_gone_out(id);
  if (!gone) return Err(store_fault(gone.error()));
  if (*gone) {
    auto made = carried_origin(account, mode, parent, from);
    if (!made) return Err(std::move(made).error());
    made->id = id;
    made->server = orvel_mail::DraftServer::SentElsewhere{};
    owner_.reply(request, Outcome(draft_answer(std::move(*made))));
    return {};
  }
  auto stored = owner_.store().outbox().carried_draft(id);
  if (!stored) return Err(store_fault(stored.error()));
  if (*stored) {
    if ((*stored)->account != account || (*stored)->mode != mode) return Err(Fault(Fault::Stale{}));
    owner_.reply(request, Outcome(draft_answer(std::move(**stored))));
    return {};
  }
  if (parent) {
    auto has = owner_.store().outbox().has_compose_headers(account, *parent);
    if (!has) return Err(store_fault(has.error()));
    if (!*has) return Err(Fault(Fault::Stale{}));
  }
  auto made = carried_origin(account, mode, parent, from);
  if (!made) return Err(std::move(made).error());
  made->id = id;
  if (auto r = owner_.store().outbox().save_new_draft(*made); !r) return Err(store_fault(r.error()));
  owner_.reply(request, Outcome(draft_answer(std::move(*made))));
  return {};
}

Result<Draft, Fault> Drafts::put_draft(const std::string& account, cmd::PutDraft& c) {
  if (!orvel_mail::is_uuid(c.id) || c.revision < 1 || !orvel_mail::fields_fit(c.fields) ||
      c.quote.size() > kQuoteLimit)
    return Err(Fault(Fault::Invalid{}));
  const auto set_parts = [&](Draft& d) {
    orvel_mail::normalize_recipients(c.fields);
    d.fields = std::move(c.fields);
    d.quote = std::move(c.quote);
    if (!d.quote.empty()) d.fields.body += "\n\n" + d.quote;
  };
  auto gone = owner_.store().outbox().draft_gone_out(c.id);
  if (!gone) return Err(store_fault(gone.error()));
  if (*gone) {
    // A draft that went out is never made again.
    auto made = carried_origin(account, c.mode, c.parent, c.from);
    if (!made) return made;
    made->id = c.id;
    set_parts(*made);
    made->server = orvel_mail::DraftServer::SentElsewhere{};
    return made;
  }
  Draft d;
  auto stored = owner_.store().outbox().carried_draft(c.id);
  if (!stored) return Err(store_fault(stored.error()));
  if (*stored) {
    if ((*stored)->account != account || (*stored)->mode != c.mode) return Err(Fault(Fault::Stale{}));
    if ((*stored)->revision > c.revision) return std::move(**stored);
    d = std::move(**stored);
  } else {
    auto made = carried_origin(account, c.mode, c.parent, std::nullopt);
    if (!made) return made;
    d = std::move(*made);
    d.id = c.id;
  }
  if (c.from) {
    auto own = owner_.store().reader_reads().own_addresses(account);
    if (!own) return Err(store_fault(own.error()));
    const auto wanted = orvel_mail::email_of(*c.from);
    if (!wanted || std::ranges::none_of(*own, [&](const auto& a) { return orvel_mail::email_of(a) == wanted; }))
      return Err(store_fault(orvel_store::Error(orvel_store::Error::Invalid{"from not verified"})));
    d.from = *c.from;
  }
  set_parts(d);
  if (!orvel_mail::fields_fit(d.fields)) return Err(Fault(Fault::Invalid{}));
  d.revision = c.revision;
  auto put = owner_.store().outbox().put_carried_draft(d);
  if (!put) return Err(store_fault(put.error()));
  if (auto r = owner_.changed({account}, {}, Changed{.directory = true}); !r) return Err(std::move(r).error());
  return std::move(*put);
}

Result<void, Fault> Drafts::flush_draft(const std::string& id) {
  auto d = owner_.store().outbox().draft(id);
  if (!d) return Err(store_fault(d.error()));
  noted_drafts.erase(id);
  // Flushing saves even while background work is off.
  drafting.draft_sync.flushing.insert(id);
  draft_touched(*d);
  drafting.draft_sync.flushing.erase(id);
  if (auto due = drafting.draft_sync.due.find(id); due != drafting.draft_sync.due.end())
    due->second = std::chrono::steady_clock::now();
  return {};
}

Result<Draft, Fault> Drafts::continue_draft(const std::string& account, const std::string& entry) {
  auto rights = owner_.store().write_back().write_rights(account);
  if (!rights) return Err(store_fault(rights.error()));
  if (rights->upgrade)
    return Err(orvel_api::fault::client_fault(orvel_source::FailureKind::Permission,
                                              orvel_source::reasons::kModifyScopeRequired));
  if (!owner_.settings().fixture && !rights->read) return Err(Fault(Fault::ReadOnly{}));
  auto continued = owner_.store().outbox().continuation(account, entry);
  if (!continued) return Err(store_fault(continued.error()));
  if (*continued) {
    auto d = owner_.store().outbox().draft(**continued);
    if (!d) return Err(store_fault(d.error()));
    return std::move(*d);
  }
  auto found = owner_.store().outbox().provider_draft(account, entry);
  if (!found) return Err(store_fault(found.error()));
  auto own = owner_.store().reader_reads().own_addresses(account);
  if (!own) return Err(store_fault(own.error()));
  auto made = orvel_mail::make_draft(account, *own, orvel_mail::Mode::New, std::nullopt);
  if (!made) return Err(Fault(Fault::Invalid{}));
  made->fields = std::move(found->fields);
  orvel_mail::normalize_recipients(made->fields);
  if (!orvel_mail::fields_fit(made->fields)) return Err(Fault(Fault::Invalid{}));
  if (!found->refs.empty()) {
    made->parent_id = found->refs.back();
    made->mode = orvel_mail::Mode::Reply;
  }
  made->thread = std::move(found->conversation);
  made->refs = std::move(found->refs);
  // The server draft's own sender stays when it is one of the account's.
  if (found->from) {
    const auto wanted = orvel_mail::email_of(*found->from);
    if (wanted && std::ranges::any_of(*own, [&](const auto& a) { return orvel_mail::email_of(a) == wanted; }))
      made->from = *found->from;
  }
  if (auto r = owner_.store().outbox().save_new_draft(*made); !r) return Err(store_fault(r.error()));
  if (auto r = owner_.store().outbox().link_continuation(made->id, account, entry); !r) return Err(store_fault(r.error()));
  // The server draft's files come along, fetched in the background.
  auto carried = forward_files(std::move(*made), account, entry);
  if (!carried) return Err(std::move(carried).error());
  if (auto r = owner_.changed({account}, {}, Changed{}); !r) return Err(std::move(r).error());
  return std::move(*carried);
}

Result<void, Fault> Drafts::continue_after_body(std::uint64_t request, const std::string& account,
                                                const std::string& entry) {
  auto conversation = owner_.store().reader_reads().entry_conversation(account, entry);
  if (!conversation) return Err(store_fault(conversation.error()));
  if (!*conversation) return Err(Fault(Fault::Invalid{}));
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  auto [tx, rx] = orvel_core::task::oneshot<Outcome>();
  const std::uint64_t internal = owner_.ask(std::move(tx));
  if (auto r = needs_.queue_body(internal, orvel_api::list::Key(account, **conversation), entry, false); !r) {
    needs_.drop_ask(internal);
    return r;
  }
  // Waits for the body fetch's answer only; the draft is made on the owner.
  owner_.jobs().spawn(rt->executor(), draft_after_body_job(request, account, entry, std::move(rx)));
  return {};
}

void Drafts::apply_draft_after_body(Done::DraftAfterBody& done) {
  if (!done.outcome) {
    owner_.reply(done.request, Outcome(Err(std::move(done.outcome).error())));
    return;
  }
  // No second fetch: a body still missing is the answer.
  auto d = continue_draft(done.account, done.draft);
  owner_.reply(done.request, d ? Outcome(draft_answer(std::move(*d))) : Outcome(Err(std::move(d).error())));
}

Armed Drafts::draft_command(std::uint64_t id, cmd::Command& command) {
  auto& v = command.v;
  const auto now = [](Result<Draft, Fault> r, Drafts& w) -> Armed {
    if (!r) return Err(std::move(r).error());
    return Armed(std::optional<Answer>(w.draft_answer(std::move(*r))));
  };
  const auto stored = [&](orvel_store::Result<Draft> r) -> Armed {
    if (!r) return Err(store_fault(r.error()));
    return Armed(std::optional<Answer>(draft_answer(std::move(*r))));
  };
  if (auto* c = std::get_if<cmd::BeginDraft>(&v)) {
    auto account = needs_.account_id(c->account);
    if (!account) return Err(std::move(account).error());
    if (c->id) {
      if (auto r = begin_draft_as(id, *account, c->mode, c->parent, c->from, *c->id); !r)
        return Err(std::move(r).error());
      return Armed(std::nullopt);
    }
    if (c->parent) {
      auto has = owner_.store().outbox().has_compose_headers(*account, *c->parent);
      if (!has) return Err(store_fault(has.error()));
      if (!*has) {
        if (auto r = fetch_compose_headers(id, *account, c->mode, *c->parent, c->from); !r)
          return Err(std::move(r).error());
        return Armed(std::nullopt);
      }
    }
    return now(begin_draft(*account, c->mode, c->parent, c->from), *this);
  }
  if (auto* c = std::get_if<cmd::PutDraft>(&v)) {
    auto account = needs_.account_id(c->account);
    if (!account) return Err(std::move(account).error());
    return now(put_draft(*account, *c), *this);
  }
  if (auto* c = std::get_if<cmd::SaveDraftParts>(&v))
    return stored(owner_.store().outbox().save_draft_parts(c->id, c->revision, c->fields, c->from, c->quote));
  if (auto* c = std::get_if<cmd::SaveDraft>(&v))
    return stored(owner_.store().outbox().save_draft(c->id, c->revision, c->fields, c->from));
  if (auto* c = std::get_if<cmd::GetDraft>(&v)) return stored(owner_.store().outbox().draft(c->value));
  if (auto* c = std::get_if<cmd::ListDrafts>(&v)) {
    auto account = needs_.account_id(c->value);
    if (!account) return Err(std::move(account).error());
    auto ids = owner_.store().outbox().drafts(*account);
    if (!ids) return Err(store_fault(ids.error()));
    return Armed(std::optional<Answer>(Answer(Answer::DraftIds{std::move(*ids)})));
  }
  if (auto* c = std::get_if<cmd::DiscardDraft>(&v)) {
    if (auto r = owner_.store().outbox().discard_draft_at(c->id, c->revision, wall_ms()); !r) return Err(store_fault(r.error()));
    return Armed(std::optional<Answer>(Answer(Answer::Removed{})));
  }
  if (auto* c = std::get_if<cmd::UndoDiscardDraft>(&v))
    return stored(owner_.store().outbox().undo_discard(c->id, c->revision, wall_ms()));
  if (auto* c = std::get_if<cmd::FlushDraft>(&v)) {
    if (auto r = flush_draft(c->id); !r) return Err(std::move(r).error());
    return Armed(std::optional<Answer>(Answer(Answer::Configured{})));
  }
  if (auto* c = std::get_if<cmd::ResolveDraft>(&v)) {
    auto switched = owner_.store().outbox().draft_keep_local(c->id);
    if (!switched) return Err(store_fault(switched.error()));
    if (!*switched) return Err(Fault(Fault::Stale{}));
    if (auto r = flush_draft(c->id); !r) return Err(std::move(r).error());
    return Armed(std::optional<Answer>(Answer(Answer::Configured{})));
  }
  if (auto* c = std::get_if<cmd::CleanDrafts>(&v)) {
    auto account = needs_.account_id(c->value);
    if (!account) return Err(std::move(account).error());
    auto started = clean_drafts_for(*account, id);
    if (!started) return Err(std::move(started).error());
    if (*started) return Armed(std::nullopt);
    return Armed(std::optional<Answer>(Answer(Answer::Action{0})));
  }
  if (auto* c = std::get_if<cmd::ContinueDraft>(&v)) {
    auto account = needs_.account_id(c->account);
    if (!account) return Err(std::move(account).error());
    auto d = continue_draft(*account, c->entry);
    if (d) return Armed(std::optional<Answer>(draft_answer(std::move(*d))));
    const auto* p = std::get_if<Fault::Provider>(&d.error().v);
    if (!p || p->value.reason != orvel_source::reasons::kHydrateOriginal) return Err(std::move(d).error());
    if (auto r = continue_after_body(id, *account, c->entry); !r) return Err(std::move(r).error());
    return Armed(std::nullopt);
  }
  return Err(Fault(Fault::Invalid{}));
}

}  // namespace orvel_engine::worker
