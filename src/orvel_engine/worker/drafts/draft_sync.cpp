// Saving drafts to their provider: which saves are due, the preparation on
// the owner thread (freezing the draft, marking the record saving), the task
// that writes the copy after checking that nobody else changed, deleted or
// sent it, and the recording of the outcome with its retry after a failure.
// Everything but the task runs on the owner thread.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/drafts/out_files.hpp"
#include "orvel_engine/worker/network/connectivity.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_mail/compose.hpp"
#include "orvel_mail/freeze.hpp"
#include "orvel_source/records.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/sending/draft_remote.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using orvel_core::Err;
using orvel_core::Result;
using orvel_mail::DraftServer;
using orvel_source::DraftCopy;
using orvel_source::FailureKind;
using orvel_source::SourceError;
using draft_sync::Saved;

Result<orvel_source::SendAs, orvel_store::Error> select_from(orvel_store::Store& store, std::string_view account,
                                                             const std::optional<std::string>& from,
                                                             const std::vector<std::string>& recipients) {
  // A From given with a display name is looked up by its address.
  std::optional<std::string> wanted;
  if (from) {
    wanted = orvel_mail::email_of(*from);
    if (!wanted) return Err(orvel_store::Error(orvel_store::Error::Invalid{"from not verified"}));
  }
  return store.account_book().select_from(account, wanted, recipients);
}

namespace draft_saving {

constexpr std::chrono::seconds kStartDelay{3};
constexpr std::chrono::seconds kQuietPeriod{10};
constexpr std::int64_t kFirstBackoffS = 30;
constexpr std::int64_t kMostBackoffS = 300;

// Everything one save task needs, taken on the owner thread.
struct SaveTask {
  std::shared_ptr<SourceOpener> opener;
  Remote remote;
  std::filesystem::path profile;
  std::string id;
  std::string account;
  std::int64_t revision = 0;
  std::string raw;                   // the frozen message
  std::string mid;                   // the record's Message-ID, empty when none
  std::optional<std::string> old_marker;
  std::optional<DraftCopy> known;    // the copy the record names
  bool interrupted = false;          // a save was under way when the engine stopped
  bool force = false;                // the person keeps the local version
  std::optional<std::string> continued;  // the provider draft this draft continues
  std::vector<std::string> continued_mids;
  std::vector<orvel_source::SentLook> continued_looks;
  std::optional<std::string> sent_box;
  std::optional<std::string> thread;
};

bool blank(std::string_view text) {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
  return true;
}

// The body the person wrote: the body without the quote kept after it.
std::string_view authored_body(const orvel_mail::Draft& d) {
  std::string_view body = d.fields.body;
  if (!d.quote.empty() && body.ends_with(d.quote)) body.remove_suffix(d.quote.size());
  return body;
}

bool empty_draft(const orvel_mail::Draft& d) {
  const auto& f = d.fields;
  return f.to.empty() && f.cc.empty() && f.bcc.empty() && blank(f.subject) && blank(authored_body(d)) &&
         d.attachments.empty();
}


bool gone(const SourceError& e) { return std::holds_alternative<SourceError::Gone>(e.v); }

// The save itself, on the task runtime; it touches nothing of the worker.
asio::awaitable<Result<Saved, Fault>> write_copy(SaveTask& t) {
  auto opened = co_await t.opener->source(t.remote, t.profile);
  if (!opened) co_return Err(std::move(opened).error());
  orvel_source::Source& source = **opened;
  const std::optional<std::string_view> old_marker =
      t.old_marker ? std::optional<std::string_view>(*t.old_marker) : std::nullopt;

  std::optional<DraftCopy> current = t.known;
  // An interrupted save may have left a newer copy: it is the one to go on with.
  if (current && t.interrupted && !t.force) {
    auto finding = source.find_draft(t.mid, old_marker);
    auto found = co_await std::move(finding);
    if (!found) co_return Err(Fault::from(found.error()));
    if (*found) {
      if ((*found)->server != current->server) {
        auto deleting = source.delete_draft(current->server);
        auto deleted = co_await std::move(deleting);
        if (!deleted && !gone(deleted.error())) co_return Err(Fault::from(deleted.error()));
      }
      current = std::move(**found);
    }
  }

  std::optional<DraftCopy> replace;
  if (current && t.force) {
    replace = std::move(current);
  } else if (current) {
    auto checking = source.check_draft(*current, t.mid, old_marker);
    auto checked = co_await std::move(checking);
    if (!checked) co_return Err(Fault::from(checked.error()));
    if (auto* changed = std::get_if<orvel_source::DraftCheck::Changed>(&checked->v))
      co_return Saved{Saved::Conflict{changed->other, changed->remote_ms}};
    if (std::holds_alternative<orvel_source::DraftCheck::SentElsewhere>(checked->v)) co_return Saved{Saved::SentElsewhere{}};
    if (std::holds_alternative<orvel_source::DraftCheck::Deleted>(checked->v)) co_return Saved{Saved::Deleted{}};
    replace = std::move(current);
  } else if (t.continued) {
    auto asking = source.draft_of(*t.continued);
    auto held = co_await std::move(asking);
    if (!held) co_return Err(Fault::from(held.error()));
    if (*held) {
      replace = std::move(**held);
    } else if (!t.force) {
      const std::vector<std::string> copies{*t.continued};
      const std::optional<std::string_view> sent =
          t.sent_box ? std::optional<std::string_view>(*t.sent_box) : std::nullopt;
      auto looking = source.sent_elsewhere(copies, t.continued_mids, t.continued_looks, sent);
      auto looked = co_await std::move(looking);
      if (!looked) co_return Err(Fault::from(looked.error()));
      if (*looked && !(*looked)->maybe) co_return Saved{Saved::SentElsewhere{}};
      co_return Saved{Saved::Deleted{}};
    }
  } else if (t.interrupted) {
    auto finding = source.find_draft(t.mid, old_marker);
    auto found = co_await std::move(finding);
    if (!found) co_return Err(Fault::from(found.error()));
    if (*found) replace = std::move(**found);
  }

  const auto bytes = std::as_bytes(std::span(t.raw.data(), t.raw.size()));
  const std::optional<std::string_view> thread = t.thread ? std::optional<std::string_view>(*t.thread) : std::nullopt;
  auto saving = source.save_draft(bytes, thread, replace ? &*replace : nullptr);
  auto saved = co_await std::move(saving);
  if (!saved) co_return Err(Fault::from(saved.error()));
  co_return Saved{Saved::Copy{std::move(*saved)}};
}

asio::awaitable<Done> save_job(SaveTask t) {
  Done::DraftSaved done{t.id, t.account, t.revision, Err(Fault(Fault::Closed{}))};
  done.outcome = co_await write_copy(t);
  co_return Done(std::move(done));
}

Fault save_store_fault(const orvel_store::Error& e) { return orvel_store::to_fault(e); }

// What a failed save becomes: off with a reason, or waiting with one.
struct Failing {
  bool off = false;
  std::string reason;
};

Failing classify(const Fault& fault, bool offline) {
  if (std::holds_alternative<Fault::Invalid>(fault.v)) return {true, "server"};
  if (std::holds_alternative<Fault::ReadOnly>(fault.v)) return {true, "readOnly"};
  const auto* provider = std::get_if<Fault::Provider>(&fault.v);
  if (provider && provider->value.kind == FailureKind::Limit) return {true, "tooLarge"};
  if (provider && provider->value.kind == FailureKind::Permission) return {true, "readOnly"};
  if (offline) return {false, "offline"};
  if (provider && provider->value.kind == FailureKind::RateLimited) return {false, "rateLimited"};
  if (std::holds_alternative<Fault::RateLimited>(fault.v)) return {false, "rateLimited"};
  if (std::holds_alternative<Fault::AuthRequired>(fault.v) || std::holds_alternative<Fault::Credentials>(fault.v))
    return {false, "signIn"};
  return {false, "unavailable"};
}

}  // namespace draft_saving


void Drafts::draft_notify(const std::string& id, const std::string& account, DraftServer server) {
  std::optional<std::string> other;
  if (std::holds_alternative<DraftServer::Conflict>(server.v)) other = draft_other(id);
  if (changes.send(orvel_api::reader::DraftChange{id, account, std::move(server), std::move(other)}) > 0)
    needs_.wake()();
}

void Drafts::draft_touched(const orvel_mail::Draft& draft) {
  if (auto noted = noted_drafts.find(draft.id); noted != noted_drafts.end() && noted->second == draft.revision)
    return;
  if (!owner_.settings().background && !drafting.draft_sync.flushing.contains(draft.id)) return;
  noted_drafts[draft.id] = draft.revision;
  if (!std::holds_alternative<DraftPlace::Provider>(draft_place(draft.account).v)) return;
  std::optional<orvel_store::draft_remote::DraftRemote> record;
  if (auto read = owner_.store().outbox().draft_remote(draft.id); read) record = std::move(*read);
  if (record && !record->force &&
      (record->state == "off" || record->state == "sent" || record->state == "deleted" ||
       record->state == "conflict"))
    return;
  // An empty draft is written only to empty a copy it already has.
  if (draft_saving::empty_draft(draft) && !(record && record->server)) return;
  if (record && record->state == "saved" && record->saved_rev >= draft.revision) return;
  drafting.draft_sync.due[draft.id] = std::chrono::steady_clock::now() + draft_saving::kQuietPeriod;
  draft_notify(draft.id, draft.account, DraftServer::Pending{});
}

void Drafts::drafts_tick() {
  const Instant now = std::chrono::steady_clock::now();
  std::vector<std::string> ready;
  for (const auto& [id, due] : drafting.draft_sync.due)
    if (due <= now && !drafting.draft_sync.saving.contains(id)) ready.push_back(id);
  for (const auto& id : ready) {
    drafting.draft_sync.due.erase(id);
    start_draft_save(id);
  }
}

void Drafts::save_all_now() {
  const Instant now = std::chrono::steady_clock::now();
  for (auto& [id, due] : drafting.draft_sync.due) due = now;
  drafts_tick();
}

void Drafts::resume_drafts() {
  if (!owner_.settings().background) return;
  auto listed = owner_.store().outbox().drafts_to_save();
  if (!listed) return;
  const Instant at = std::chrono::steady_clock::now() + draft_saving::kStartDelay;
  for (const auto& [id, account] : *listed)
    if (std::holds_alternative<DraftPlace::Provider>(draft_place(account).v)) drafting.draft_sync.due[id] = at;
}

void Drafts::start_draft_save(const std::string& id) {
  auto d = owner_.store().outbox().draft(id);
  if (!d) return;  // sent or discarded meanwhile
  auto read = owner_.store().outbox().draft_remote(id);
  if (!read) return draft_failed(id, draft_saving::save_store_fault(read.error()));
  orvel_store::draft_remote::DraftRemote record;
  if (*read) record = std::move(**read);
  if (record.state == "saved" && record.saved_rev >= d->revision) return;

  auto sender = select_from(owner_.store(), d->account, d->from);
  if (!sender) return draft_failed(id, draft_saving::save_store_fault(sender.error()));
  auto files = outfiles::out_files(owner_.profile(), owner_.store(), *d);
  if (!files) return draft_failed(id, files.error());
  const auto clock = orvel_core::time::LocalClock::now();
  const std::string marker = orvel_mail::new_id();
  std::optional<std::string_view> reuse;
  if (record.mid && !record.mid->empty()) reuse = *record.mid;
  auto frozen = orvel_mail::freeze_draft_at(*d, sender->name, sender->address, clock.now_ms, clock.offset_s, *files,
                                            reuse, marker);
  if (!frozen) return draft_failed(id, Fault(Fault::Invalid{}));

  draft_saving::SaveTask t;
  t.profile = owner_.profile();
  t.opener = needs_.sync_runs().opener();
  t.id = id;
  t.account = d->account;
  t.revision = d->revision;
  t.raw = std::move(frozen->raw);
  t.mid = record.mid.value_or("");
  // A save that failed leaves its own marker in the record while the
  // provider copy may still carry the one before it: that copy is then
  // recognised by its entry and Message-ID alone, which an edit elsewhere
  // changes.
  if (record.state != "waiting" && record.state != "off") t.old_marker = record.marker;
  t.force = record.force;
  if (record.server && record.entry && !(record.force && record.state == "deleted"))
    t.known = DraftCopy{*record.server, *record.entry};
  t.interrupted = record.state == "saving" && record.mid && !record.mid->empty();
  if (!t.known) {
    auto continued = owner_.store().outbox().continued_entry(id);
    if (!continued) return draft_failed(id, draft_saving::save_store_fault(continued.error()));
    t.continued = std::move(*continued);
  }
  auto look = owner_.store().outbox().continued_look(id);
  if (!look) return draft_failed(id, draft_saving::save_store_fault(look.error()));
  if (*look) t.continued_looks.push_back(std::move(**look));
  auto cmid = owner_.store().outbox().continued_mid(id);
  if (!cmid) return draft_failed(id, draft_saving::save_store_fault(cmid.error()));
  if (*cmid) t.continued_mids.push_back(std::move(**cmid));
  if (auto sent = owner_.store().outbox().sent_box(d->account); sent && !sent->empty()) t.sent_box = std::move(*sent);

  if (auto r = owner_.store().outbox().draft_save_begin(id, d->account, frozen->mid, marker); !r)
    return draft_failed(id, draft_saving::save_store_fault(r.error()));
  draft_notify(id, d->account, DraftServer::Saving{});
  drafting.draft_sync.saving.insert(id);
  const auto unmark = [&](Fault f) {
    drafting.draft_sync.saving.erase(id);
    draft_failed(id, f);
  };
  auto where = needs_.remote(d->account);
  if (!where) return unmark(std::move(where).error());
  t.remote = std::move(*where);
  auto thread = owner_.store().outbox().usable_thread(d->account, d->thread);
  if (!thread) return unmark(draft_saving::save_store_fault(thread.error()));
  t.thread = std::move(*thread);
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt || !t.opener) return unmark(Fault(Fault::Closed{}));
  owner_.jobs().spawn(rt->executor(), draft_saving::save_job(std::move(t)));
}

void Drafts::finish_draft_save(Done::DraftSaved& done) {
  const std::string& id = done.draft;
  drafting.draft_sync.saving.erase(id);
  if (!done.outcome) return draft_failed(id, done.outcome.error());
  const std::int64_t now_ms = orvel_core::time::now_ms();
  Result<void, orvel_store::Error> recorded;
  std::visit(
      [&](auto& o) {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, Saved::Copy>) {
          recorded = owner_.store().outbox().draft_saved(id, done.account, o.copy.server, o.copy.entry, done.revision, now_ms);
        } else if constexpr (std::is_same_v<O, Saved::Conflict>) {
          const std::optional<std::string_view> other =
              o.other ? std::optional<std::string_view>(*o.other) : std::nullopt;
          recorded = owner_.store().outbox().draft_conflict(id, o.remote_ms, other);
        } else if constexpr (std::is_same_v<O, Saved::Deleted>) {
          recorded = owner_.store().outbox().draft_state(id, "deleted", std::nullopt, std::nullopt, std::nullopt);
        } else {
          recorded = owner_.store().outbox().draft_sent_elsewhere(id);
        }
      },
      done.outcome->v);
  if (!recorded) return draft_failed(id, draft_saving::save_store_fault(recorded.error()));

  if (auto d = owner_.store().outbox().draft(id); d) {
    auto record = owner_.store().outbox().draft_remote(id);
    const bool saved = record && *record && (*record)->state == "saved";
    // An edit made while the save ran is saved after the quiet period.
    if (done.revision < d->revision && saved)
      drafting.draft_sync.due.try_emplace(id, std::chrono::steady_clock::now() + draft_saving::kQuietPeriod);
    draft_notify(id, d->account, draft_server(*d));
  } else {
    auto record = owner_.store().outbox().draft_remote(id);
    const bool sent = record && *record && (*record)->state == "sent";
    draft_notify(id, done.account, sent ? DraftServer(DraftServer::SentElsewhere{}) : DraftServer(DraftServer::Local{}));
  }
  if (auto r = owner_.changed({done.account}, {}, Changed{}); !r) log::note("change not announced", r.error());
}

void Drafts::draft_failed(const std::string& id, const Fault& fault) {
  if (std::getenv("ORVEL_DEBUG_STORE_ERRORS") != nullptr)
    std::cerr << "draft save failed: " << orvel_core::json::debug_text(fault) << "\n";
  auto d = owner_.store().outbox().draft(id);
  if (!d) return;  // sent or discarded meanwhile
  orvel_store::draft_remote::DraftRemote record;
  if (auto read = owner_.store().outbox().draft_remote(id); read && *read) record = std::move(**read);
  const bool offline = needs_.connectivity().network() == orvel_api::accounts::NetworkPath::Offline;
  const draft_saving::Failing failing = draft_saving::classify(fault, offline);
  const std::optional<std::string_view> marker =
      record.marker ? std::optional<std::string_view>(*record.marker) : std::nullopt;
  if (auto r = owner_.store().outbox().draft_save_begin(id, d->account, record.mid.value_or(""), marker); !r)
    log::note("store: draft_save_begin failed", r.error());
  if (failing.off) {
    if (auto r = owner_.store().outbox().draft_state(id, "off", failing.reason, std::nullopt, std::nullopt); !r)
      log::note("store: draft_state failed", r.error());
  } else {
    const std::int64_t k = std::clamp<std::int64_t>(record.attempt, 0, 4);
    const std::int64_t delay = std::min(draft_saving::kFirstBackoffS << k, draft_saving::kMostBackoffS);
    if (auto r = owner_.store().outbox().draft_state(id, "waiting", failing.reason, std::nullopt,
                                   orvel_core::time::now_ms() + 1000 * delay);
        !r)
      log::note("store: draft_state failed", r.error());
    drafting.draft_sync.due[id] = std::chrono::steady_clock::now() + std::chrono::seconds(delay);
  }
  draft_notify(id, d->account, draft_server(*d));
}

}  // namespace orvel_engine::worker
