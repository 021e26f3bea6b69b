#include "orvel_engine/read/account_record.hpp"

#include <algorithm>
#include <limits>

#include "orvel_core/html_text.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/api.hpp"
#include "orvel_engine/read/directory_fault.hpp"
#include "orvel_engine/read/directory_gmail.hpp"
#include "orvel_engine/read/mail_facts.hpp"
#include "orvel_engine/read/meta.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/account_reads.hpp"
#include "orvel_store/google_clients.hpp"
#include "orvel_store/intake/ingest.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/writeback/write_back.hpp"
#include "orvel_text/space.hpp"

namespace orvel_engine::read {

namespace {

using orvel_api::accounts::Account;
using orvel_api::accounts::Authority;
using orvel_api::accounts::BackfillEta;
using orvel_api::accounts::BackfillState;
using orvel_api::accounts::NetworkPath;
using orvel_api::fault::Fault;
using orvel_domain::statics::Kept;
using detail::faulted;
template <class T>
using AccountFaulty = orvel_core::Result<T, Fault>;

constexpr std::string_view kDirectoryHistoryStream = "gmail-history-v1";
constexpr std::string_view kDirectoryFrontStream = "gmail-front-v1";
constexpr std::string_view kDirectoryClientPrefix = "client:";

// The server's capability words, stored as one text separated by spaces.
std::vector<std::string> capability_words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

AccountFaulty<BackfillState> account_backfill(orvel_store::Store& store, const orvel_api::mail::AccountInfo& info) {
  if (info.kind == "imap") {
    ORVEL_TRY_ASSIGN(auto inv, faulted(store.account_book().imap_inventory(info.id, false)));
    if (inv.with_stream == 0) return BackfillState::NotStarted;
    if (inv.finished == inv.folders) return BackfillState::Complete;
    return BackfillState::Partial;
  }
  if (info.kind == "google") {
    ORVEL_TRY_ASSIGN(auto main, faulted(store.intake().progress(info.id, kDirectoryHistoryStream)));
    if (!main.checkpoint && !main.continuation) return BackfillState::NotStarted;
    return gmail_cursor::inventory_pending(main) ? BackfillState::Partial : BackfillState::Complete;
  }
  return BackfillState::Local;
}

// The cached count while it is younger than 5 whole seconds, else a fresh
// one, which replaces the cache entry.
AccountFaulty<std::uint64_t> cached_repair_count(orvel_store::Store& store, Meta& meta, const std::string& account,
                                   std::chrono::steady_clock::time_point now) {
  const auto cached = meta.repair_counts.with_read([&](const auto& m) -> std::optional<std::uint64_t> {
    const auto it = m.find(account);
    if (it == m.end()) return std::nullopt;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.read_at);
    if (age.count() < 5) return it->second.count;
    return std::nullopt;
  });
  if (cached) return *cached;
  ORVEL_TRY_ASSIGN(auto count, faulted(store.account_book().repair_pending(account)));
  meta.repair_counts.lock()->insert_or_assign(account, RepairCount{count, now});
  return count;
}

template <class Map>
auto meta_entry(const Map& guarded, const std::string& key) {
  return guarded.with_read([&](const auto& m) {
    using V = typename std::remove_cvref_t<decltype(m)>::mapped_type;
    const auto it = m.find(key);
    return it == m.end() ? std::optional<V>{} : std::optional<V>{it->second};
  });
}

// The download's observation while it runs; none once it has ended.
std::optional<orvel_source::download::Observation> observe_download(Meta& meta, const std::string& account) {
  auto weak = meta_entry(meta.downloads, account);
  if (!weak) return std::nullopt;
  auto live = weak->lock();
  if (!live) return std::nullopt;
  return live->snapshot();
}

std::optional<Kept> download_pause(Meta& meta, const std::string& account) {
  std::optional<Kept> reason;
  switch (meta.download_path.load()) {
    case NetworkPath::Metered: reason = Kept("meteredNetwork"); break;
    case NetworkPath::Constrained: reason = Kept("lowDataMode"); break;
    default: return std::nullopt;
  }
  const bool paused = meta.paused_downloads.with_read([&](const auto& s) { return s.contains(account); });
  return paused ? reason : std::nullopt;
}

}  // namespace

orvel_core::Result<Account, Fault> account_record(orvel_store::Store& store, Meta& meta,
                                                  const orvel_api::mail::AccountInfo& info,
                                                  const AccountInputs& inputs) {
  Account out;
  out.info = info;
  const std::string& id = info.id;

  // 1-2. Rights and the server's abilities.
  const Authority base = info.kind == "synthetic" ? Authority::LocalOnly : Authority::Refused;
  ORVEL_TRY_ASSIGN(out.write_rights, faulted(store.write_back().write_rights(id)));
  const auto& wr = out.write_rights;
  auto& rights = out.rights;
  if (info.kind == "google") {
    rights.server = {wr.read ? "gmail.modify" : "gmail.readonly", "labels", "native-threads", "history"};
  } else {
    const auto row = std::find_if(inputs.imap.begin(), inputs.imap.end(), [&](const auto& r) { return r.a == id; });
    if (row != inputs.imap.end()) rights.server = capability_words(row->server_caps);
  }
  rights.open = true;
  rights.mark = wr.read ? Authority::Remote : base;
  rights.star = wr.star ? Authority::Remote : base;
  rights.archive = wr.archive ? Authority::Remote : base;
  rights.trash = wr.trash ? Authority::Remote : base;
  rights.remote_writes = wr.read || wr.star || !wr.folders.empty();

  // 3. Sync state and prefetch.
  if (auto s = meta_entry(meta.sync_states, id)) out.sync = std::move(*s);
  if (auto p = meta_entry(meta.prefetch, id)) out.prefetch = *p;

  // 4-7. Backfill, repair count, inventory, repair running.
  ORVEL_TRY_ASSIGN(out.backfill, account_backfill(store, info));
  ORVEL_TRY_ASSIGN(out.repair.pending, cached_repair_count(store, meta, id, inputs.now));
  ORVEL_TRY_ASSIGN(auto stored, faulted(store.account_book().inventory(id)));
  out.inventory.messages = stored.messages;
  out.inventory.of_about = stored.estimate;
  out.repair.active = meta.repairing.with_read([&](const auto& s) { return s.contains(id); });

  // 8. Identities with their signatures as text.
  ORVEL_TRY_ASSIGN(out.identities, faulted(store.account_book().identities(id)));
  for (auto& identity : out.identities)
    if (!identity.signature_html.empty())
      identity.signature = std::string(orvel_text::trim_white_space(
          orvel_core::html_text::html_to_text(identity.signature_html)));
  ORVEL_TRY_ASSIGN(out.identity_facts, faulted(store.account_book().identity_facts(id)));

  // 9. No account of a copied profile may send.
  if (api::profile_copy()) {
    rights.can_send = false;
  } else {
    ORVEL_TRY_ASSIGN(rights.can_send, faulted(store.account_book().transport_ready(id)));
  }

  // 10-11.
  out.trouble = meta_entry(meta.troubles, id);
  ORVEL_TRY_ASSIGN(out.pending_changes, faulted(store.account_book().pending_changes(id)));
  ORVEL_TRY_ASSIGN(out.microsoft_registration, faulted(store.account_book().ms_registration_of(id)));
  if (out.microsoft_registration) out.info.kind = "microsoft";

  // 12. Step check, places named by this account's boxes.
  ORVEL_TRY_ASSIGN(auto step, faulted(store.account_book().step_check(id)));
  if (step) {
    std::map<std::string, std::string, std::less<>> names;
    for (const auto& b : inputs.boxes)
      if (b.account == id) names.emplace(b.id, b.name);
    std::vector<api::StepRow> rows;
    rows.reserve(step->rows.size());
    for (const auto& [place, pt, pu, lt, lu, conv] : step->rows) rows.push_back({place, pt, pu, lt, lu, conv});
    out.step_check = orvel_api::accounts::StepCheck{step->at_ms, step->ok, api::step_from(rows, names)};
  }

  // 13-15. The history download: what it does and how long it still needs.
  const auto download = observe_download(meta, id);
  const auto paused = download_pause(meta, id);
  auto& inv = out.inventory;
  if (out.backfill == BackfillState::NotStarted || out.backfill == BackfillState::Partial) {
    std::optional<std::int64_t> retry_at;
    if (out.trouble) retry_at = out.trouble->next_attempt_ms;
    std::optional<std::string> hint;
    if (paused) hint = std::string(paused->view());
    inv.activity = history_activity(out.sync, retry_at, std::move(hint),
                                    meta.download_path.load() == NetworkPath::Offline, download);
  }
  if (download && download->estimate) inv.of_about = *download->estimate;
  const bool running = inv.activity && (inv.activity->state == orvel_api::accounts::HistoryState::Running ||
                                        (inv.activity->reason && inv.activity->reason->view() == "budget"));
  if (info.kind == "google") {
    inv.eta = gmail_eta(meta, id, running, inv.messages, inv.of_about);
  } else if (running && download) {
    if (auto seconds = download->stage_seconds_left()) {
      const std::uint64_t total = inv.of_about.value_or(0);
      inv.eta = BackfillEta{*seconds, total > inv.messages ? total - inv.messages : 0, 0,
                            orvel_core::time::now_ms(), true};
    }
  }
  inv.paused = paused;

  // 16. Client adoption, while it is not done.
  ORVEL_TRY_ASSIGN(auto adoption, faulted(store.account_book().adoption(id)));
  if (adoption && adoption->state != "done") {
    constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
    out.client_adoption = orvel_api::accounts::ClientAdoption{
        adoption->state == "trying", adoption->reason,
        static_cast<std::uint32_t>(std::clamp<std::int64_t>(adoption->tries, 0, kMax))};
  }

  // 17. The old grant; a failing client lookup only leaves its client out.
  ORVEL_TRY_ASSIGN(auto offer, faulted(store.account_book().revoke_offer(id)));
  if (offer) {
    orvel_api::accounts::OldGrant grant;
    grant.since_ms = offer->at_ms;
    const std::string_view old = offer->old_config;
    if (old.starts_with(kDirectoryClientPrefix)) {
      auto client = store.account_book().google_client(old.substr(kDirectoryClientPrefix.size()));
      if (client && *client) grant.client = (*client)->name;
    }
    out.old_grant = std::move(grant);
  }

  // 18.
  ORVEL_TRY_ASSIGN(out.google_client, faulted(store.account_book().client_name_of(id)));
  ORVEL_TRY_ASSIGN(out.google_built_in, faulted(store.account_book().on_built_in_client(id)));
  ORVEL_TRY_ASSIGN(out.server, faulted(store.account_book().imap_host(id)));
  ORVEL_TRY_ASSIGN(auto limits, faulted(store.account_book().send_limits(id)));
  if (limits) out.send_limit = limits->attachments;

  // 19. The estimate never shows below what is here.
  if (inv.of_about && *inv.of_about < inv.messages) inv.of_about = inv.messages;

  // 20. Since when the sync front lacks messages, while the backfill runs.
  if (info.kind == "google" && out.backfill == BackfillState::Partial) {
    ORVEL_TRY_ASSIGN(auto main, faulted(store.intake().progress(id, kDirectoryHistoryStream)));
    ORVEL_TRY_ASSIGN(auto front, faulted(store.intake().progress(id, kDirectoryFrontStream)));
    inv.missing_since = gmail_cursor::front_missing(main, front);
  }

  // 21. Check and sync times.
  ORVEL_TRY_ASSIGN(auto checked, faulted(store.account_book().last_check(id)));
  if (auto t = inputs.sync_times.find(id); t != inputs.sync_times.end()) out.last_synced_ms = t->second;
  out.last_checked_ms = checked ? checked : out.last_synced_ms;
  return out;
}

}  // namespace orvel_engine::read
