// The start of an account's server work: the one entry through which the
// owner lets an account talk to its server, at most one task per account
// and four in all; and what a sync run's task is given.

#include "orvel_api/fault_client.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/api.hpp"
#include "orvel_engine/worker/accounts/google.hpp"
#include "orvel_engine/worker/sync/records.hpp"
#include "orvel_engine/worker/sync/task.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/network/connectivity.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/writeback/write_back.hpp"
#include "source_synthetic/synthetic.hpp"

namespace orvel_engine::worker {

using orvel_api::accounts::NetworkPath;
using orvel_api::accounts::SyncState;
using orvel_core::Err;
using orvel_core::Result;

Result<Remote, Fault> Sync::remote(const std::string& account) {
  if (needs_.connectivity().network() == NetworkPath::Offline) return Err(Fault(Fault::Offline{}));
  auto kind = owner_.store().connection().query_optional<std::string>("SELECT kind FROM accounts WHERE id=?1", account);
  if (!kind) return Err(orvel_store::to_fault(kind.error()));
  Remote out;
  out.account = account;
  // A demonstration account is known by its kind, or before its first
  // catalog by the demonstration mailbox holding it.
  if (!*kind || **kind == "synthetic") {
    auto demo_row = owner_.store().demo();
    if (!demo_row || !source_synthetic::account(*demo_row, account)) {
      if (!*kind) return Err(Fault(Fault::Invalid{}));
      if (!demo_row) return Err(orvel_store::to_fault(demo_row.error()));
    }
    out.kind = Remote::Kind::Synthetic;
    out.demo = *demo_row;
    return out;
  }
  // A copy of another profile talks to no provider: both would spend the
  // same grants and budgets.
  if (api::profile_copy())
    return Err(orvel_api::fault::client_fault(orvel_source::FailureKind::Permission, "profileCopy"));
  ORVEL_TRY_ASSIGN(auto google, needs_.accounts().google_config(account));
  if (google) {
    if (google->needs_auth) return Err(Fault(Fault::AuthRequired{}));
    const std::int64_t now_ms = orvel_core::time::now_ms();
    const std::uint64_t now_s = now_ms > 0 ? static_cast<std::uint64_t>(now_ms / 1000) : 0;
    if (google->cooldown_until_s > now_s) return Err(Fault(Fault::RateLimited{google->cooldown_until_s - now_s}));
    out.kind = Remote::Kind::Gmail;
    // One client per account, so that all its requests share one budget,
    // one admission queue and one access token.
    if (auto cached = needs_.accounts().gmail_clients().find(google->a);
        cached != needs_.accounts().gmail_clients().end()) {
      out.gmail = cached->second.client;
    } else {
      const google::ClientPlace place{owner_.profile(), owner_.settings().fixture, owner_.settings().diagnose_http,
                                      needs_.accounts().setup().gmail_http, needs_.accounts().setup().google_built_in};
      ORVEL_TRY_ASSIGN(google::Cached made, google::make_client(owner_.store(), *google, place));
      out.gmail = made.client;
      needs_.accounts().setup().keep_client(google->a, std::move(made));
    }
    out.google = std::move(*google);
    return out;
  }
  if (auto signin = owner_.store().account_book().imap_signin_needed(account); !signin)
    return Err(orvel_store::to_fault(signin.error()));
  else if (*signin)
    return Err(Fault(Fault::AuthRequired{}));
  // Whether the account's source can be opened is the opener's to say.
  ORVEL_TRY_ASSIGN(auto imap, needs_.accounts().config(account));
  out.kind = Remote::Kind::Imap;
  out.capabilities = imap.server_caps;
  out.host = imap.host;
  out.imap = std::move(imap);
  out.providers = needs_.accounts().providers();
  out.fixture = owner_.settings().fixture;
  return out;
}

Result<void, Fault> Sync::start_sync(const std::string& account, std::optional<std::uint64_t> asked,
                                     std::optional<std::uint64_t> max_pages) {
  auto found = runs_.watches.find(account);
  if (found == runs_.watches.end()) return Err(Fault(Fault::Invalid{}));
  if (runs_.sync_tasks.contains(account)) {
    // A busy account takes one waiting request, answered when its run ends.
    if (max_pages || !asked || found->second.asked) return Err(Fault(Fault::Full{}));
    found->second.asked = asked;
    return {};
  }
  if (runs_.sync_tasks.size() >= kBusyAccounts) return Err(Fault(Fault::Full{}));
  // The account's delivery resumes its turn when it ends.
  if (found->second.delivery_running) return Err(Fault(Fault::Full{}));
  needs_.return_stale_now();
  // Queued writes go out before the account pulls: a batch of like ones, or
  // the oldest alone. The mesh lead comes first once the engine has it.
  ORVEL_TRY_ASSIGN(auto google, needs_.accounts().google_config(account));
  // Before either, the account's messages on their way: a held one that is
  // due, one whose fate is uncertain, a sent copy still to be filed. An
  // account another computer fetches has no sign-in here; its delivery
  // relays the message to that computer.
  if (needs_.drafts().own_delivery()) {
    auto imap = google ? Result<bool, orvel_store::Error>(true)
                       : owner_.store().connection().query_one<bool>(
                             "SELECT EXISTS(SELECT 1 FROM imap_accounts WHERE a=?1)", account);
    if (!imap) return Err(orvel_store::to_fault(imap.error()));
    if (*imap || !needs_.fetches(account)) {
      auto due = owner_.store().outbox().next_submission(account, orvel_core::time::now_ms());
      if (!due) return Err(orvel_store::to_fault(due.error()));
      if (*due) return needs_.drafts().start_delivery(**due, asked, max_pages, false, false);
    }
  }
  // An account another computer fetches, or whose lead is not settled, is
  // brought up to date by its lead: its writes are handed there.
  if (!needs_.fetches(account)) return needs_.follow(account, asked);
  ORVEL_TRY_ASSIGN(bool batched,
                   google ? start_batch(account, asked, max_pages) : start_imap_batch(account, asked, max_pages));
  if (batched) return {};
  auto next = owner_.store().write_back().next_write(account, 0);
  if (!next) return Err(orvel_store::to_fault(next.error()));
  if (*next) return start_write(std::move(**next), asked, max_pages);
  const std::int64_t now_ms = orvel_core::time::now_ms();
  if (auto r = sync_records::mark_check(owner_.store(), account, now_ms); !r)
    return Err(orvel_store::to_fault(r.error()));
  ORVEL_TRY_ASSIGN(Remote where, remote(account));
  where.load = true;
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));

  const std::uint64_t run = runs_.next_generation();
  Watch& w = found->second;
  const bool is_gmail_api = where.kind == Remote::Kind::Gmail;
  // An IMAP account with write-back lists its writable folders again when a
  // command asks, when they were never checked, after six hours, or when
  // its folders changed (which the run sees).
  std::set<std::string, std::less<>> folder_names;
  bool check_folders = false;
  bool refresh_folders = false;
  if (where.kind == Remote::Kind::Imap) {
    auto enabled = owner_.store().write_back().policy_enabled(account);
    if (!enabled) return Err(orvel_store::to_fault(enabled.error()));
    if (*enabled) {
      auto rights = owner_.store().write_back().write_rights(account);
      if (!rights) return Err(orvel_store::to_fault(rights.error()));
      for (auto& f : rights->flag_folders) folder_names.insert(std::move(f.id));
      check_folders = true;
      refresh_folders =
          folders_due(asked.has_value(), found->second.folders_checked, std::chrono::steady_clock::now());
    }
  }
  const bool served_by_gmail = where.kind == Remote::Kind::Imap && gmail_imap(where.capabilities, where.host);
  // A Gmail server is paced at its slow rate also over IMAP.
  auto pacer = std::make_shared<pacing::Backfill>(runs_.link(), served_by_gmail);
  RunInputs in{asked,
               max_pages,
               owner_.profile(),
               account,
               std::move(where),
               w.cooldown,
               pacer->progress(),
               pacer,
               needs_.push_sender(),
               needs_.shared_read(),
               runs_.held_back(),
               runs_.opener(),
               run,
               w.generation,
               0,
               is_gmail_api,
               w.front_flag,
               needs_.connectivity().network() == NetworkPath::Unmetered,
               served_by_gmail,
               std::move(folder_names),
               check_folders,
               refresh_folders};
  // The run reads the inbox itself: a head check still under way is let go.
  drop_head(account);
  // A pass someone waits for does not share the server with preview reads.
  if (asked) needs_.cancel_snippet(account);
  auto handle = owner_.jobs().spawn(rt->executor(), sync_run(std::move(in)));
  const bool backfill = sync_records::backfilling(owner_.store(), account);

  auto again = runs_.watches.find(account);
  if (again == runs_.watches.end()) return Err(Fault(Fault::Invalid{}));
  Watch& watch = again->second;
  runs_.sync_tasks.insert_or_assign(account, std::move(handle));
  watch.backfilling = backfill;
  watch.writing = false;
  watch.run = run;
  watch.max_pages = max_pages;
  watch.look_at = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  watch.asked = asked;
  watch.delta = {};
  watch.state = SyncState::Syncing{0};
  needs_.accounts().notify_account(account);
  return {};
}

}  // namespace orvel_engine::worker
