// Account watches and what clients see of them: the sync state and the
// trouble published to the query threads, and the account notice.

#include <chrono>

#include "orvel_api/state.hpp"
#include "orvel_engine/read/meta.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/mesh/link.hpp"
#include "orvel_engine/worker/network/connectivity.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_source/reasons.hpp"

namespace orvel_engine::worker {

namespace {

using orvel_api::accounts::NetworkPath;
using orvel_api::accounts::SyncState;
using orvel_api::accounts::Trouble;
using orvel_api::accounts::TroubleKind;
using orvel_api::answer::Notice;
using orvel_domain::statics::Kept;

struct Class {
  TroubleKind kind;
  std::optional<Kept> reason;
};

Class provider_class(const orvel_source::ProviderFailure& f) {
  using orvel_source::FailureKind;
  TroubleKind kind = TroubleKind::Other;
  switch (f.kind) {
    case FailureKind::RateLimited:
      kind = TroubleKind::RateLimited;
      break;
    case FailureKind::Permission:
    case FailureKind::NotFound:
    case FailureKind::InvalidRequest:
    case FailureKind::Refused:
      kind = TroubleKind::ServerRefusing;
      break;
    case FailureKind::Unavailable:
      kind = TroubleKind::Unavailable;
      break;
    case FailureKind::InvalidResponse:
    case FailureKind::Limit:
      kind = TroubleKind::Other;
      break;
  }
  // A refused permission says which one on its own; other kinds are only
  // worth a reason when they name the place in this program they arose.
  if (f.kind == FailureKind::Permission) return {kind, f.reason};
  if (f.at()) return {kind, f.reason_at()};
  return {kind, std::nullopt};
}

// The class of a failed sync's cause while the network is up.
Class cause_class(const Fault& cause) {
  using F = Fault;
  return std::visit(
      [](const auto& c) -> Class {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, F::Provider>) {
          return provider_class(c.value);
        } else if constexpr (std::is_same_v<T, F::Offline>) {
          return {TroubleKind::Unavailable, orvel_source::reasons::kServerUnreachable};
        } else if constexpr (std::is_same_v<T, F::Storage>) {
          if (orvel_api::state::DISK_FULL.load()) return {TroubleKind::Storage, orvel_source::reasons::kDiskFull};
          return {TroubleKind::Storage, std::nullopt};
        } else if constexpr (std::is_same_v<T, F::AuthRequired> || std::is_same_v<T, F::Credentials>) {
          return {TroubleKind::SignIn, std::nullopt};
        } else if constexpr (std::is_same_v<T, F::Certificate>) {
          return {TroubleKind::Certificate, std::nullopt};
        } else if constexpr (std::is_same_v<T, F::ServerRefused> || std::is_same_v<T, F::ReadOnly>) {
          return {TroubleKind::ServerRefusing, std::nullopt};
        } else if constexpr (std::is_same_v<T, F::RateLimited>) {
          return {TroubleKind::RateLimited, std::nullopt};
        } else {
          return {TroubleKind::Other, std::nullopt};
        }
      },
      cause.v);
}

}  // namespace

Accounts::Accounts(Owner& owner, Needs& needs) : owner_(owner), needs_(needs) {
  account_setup.google_built_in = api::google_built_in();
  sign_ins.flow = google::browser_sign_in();
}

std::optional<Instant> Accounts::prepared_expiry() const { return account_setup.prepared_expiry(); }

void Accounts::expire_prepared(Instant now) { account_setup.expire_prepared(now); }

bool Accounts::signing_in(std::uint64_t request) const { return sign_ins.pending().contains(request); }

bool Accounts::gmail_api(std::string_view account) const { return account_setup.clients().contains(account); }

const std::map<std::string, google::Cached, std::less<>>& Accounts::gmail_clients() const {
  return account_setup.clients();
}

void Accounts::track(const std::string& account) {
  if (needs_.mesh_link().joined()) needs_.note_mailbox(account);
  const std::uint64_t generation = needs_.sync_runs().next_generation();
  Watch w;
  w.state = SyncState::Idle{};
  const auto now = std::chrono::steady_clock::now();
  w.next_head = now + needs_.sync_runs().head_interval();
  w.next_sync = now;
  w.generation = generation;
  w.run_generation = generation;
  needs_.sync_runs().watches.insert_or_assign(account, std::move(w));
}

std::optional<Trouble> Accounts::trouble_of(const Watch& watch, NetworkPath network, std::int64_t now_ms,
                                            Instant now) {
  Trouble t;
  const SyncState::Variant& state = watch.state.v;
  if (std::holds_alternative<SyncState::SignInNeeded>(state)) {
    t.kind = TroubleKind::SignIn;
    if (watch.sign_in_reason) t.reason = Kept(*watch.sign_in_reason);
  } else if (const auto* retry = std::get_if<SyncState::Retry>(&state)) {
    if (network == NetworkPath::Offline) {
      t.kind = TroubleKind::Offline;
      t.reason = Kept("networkGone");
    } else {
      Class c = cause_class(retry->cause);
      t.kind = c.kind;
      t.reason = c.reason;
      const auto left = watch.next_sync > now ? watch.next_sync - now : Instant::duration::zero();
      t.next_attempt_ms = now_ms + std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    }
  } else {
    return std::nullopt;  // Idle, Removed, Syncing
  }
  t.since_ms = watch.trouble_since.value_or(now_ms);
  t.attempts = watch.attempts;
  return t;
}

void Accounts::publish_account(const std::string& account) {
  auto it = needs_.sync_runs().watches.find(account);
  if (it == needs_.sync_runs().watches.end()) return;
  const Watch& w = it->second;
  owner_.read().sync_states.lock()->insert_or_assign(account, w.state);
  auto trouble =
      trouble_of(w, needs_.connectivity().network(), orvel_core::time::now_ms(), std::chrono::steady_clock::now());
  auto troubles = owner_.read().troubles.lock();
  if (trouble) {
    troubles->insert_or_assign(account, std::move(*trouble));
  } else {
    troubles->erase(account);
  }
}

void Accounts::notify_account(const std::string& account) {
  publish_account(account);
  auto it = needs_.sync_runs().watches.find(account);
  if (it == needs_.sync_runs().watches.end()) return;
  owner_.notice(Notice(Notice::Account{account, it->second.state, it->second.delta}));
}

}  // namespace orvel_engine::worker
