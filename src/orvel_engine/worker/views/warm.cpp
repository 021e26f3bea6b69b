// Body warming: the bodies of the conversations the person is likely to
// open next are read ahead, one speculative read per account at a time,
// within the account's warm budget, and each account's warm status is kept
// for the account record. Every call recomputes from the store, the reads in
// flight and the network path; a call stopped by a gate touches nothing.

#include <algorithm>
#include <set>

#include "orvel_engine/log.hpp"
#include "orvel_engine/read/meta.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/bodies/body_reader.hpp"
#include "orvel_engine/worker/mesh/link.hpp"
#include "orvel_engine/worker/network/connectivity.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_engine/worker/views/viewer.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/account_keys.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/warm_bodies.hpp"

namespace orvel_engine::worker {

using orvel_api::accounts::NetworkPath;
using orvel_api::accounts::PrefetchStatus;
using orvel_core::Err;
using orvel_core::Result;

namespace warming {

constexpr std::uint64_t kMissingAsked = 641;
constexpr std::uint64_t kWarmMessages = 640;
constexpr std::uint64_t kWarmBytes = 8388608;
constexpr std::size_t kLeftOut = 639;
constexpr std::uint64_t kReadCap = 524288;

// What one speculative read may fetch with `bytes` already warm.
std::uint64_t read_cap(std::uint64_t bytes) {
  return bytes > kWarmBytes ? 0 : std::min(kReadCap, kWarmBytes - bytes);
}

template <class T>
Result<T, Fault> faulted(orvel_store::Result<T> r) {
  if (!r) return Err(orvel_store::to_fault(r.error()));
  return std::move(*r);
}

// A read nobody waits for and no arrival needs.
bool speculative(const BodyWatch& w) { return w.background && !w.arrival; }

bool sign_in_needed(const SyncRuns& runs, const std::string& account) {
  auto w = runs.watches.find(account);
  return w != runs.watches.end() &&
         std::holds_alternative<orvel_api::accounts::SyncState::SignInNeeded>(w->second.state.v);
}

}  // namespace warming

PrefetchStatus Viewer::warm_status(const std::string& account) const {
  return owner_.read().prefetch.with_read([&](const auto& m) {
    auto it = m.find(account);
    return it == m.end() ? PrefetchStatus{} : it->second;
  });
}

Result<void, Fault> Viewer::warm_state(const std::string& account, const PrefetchStatus& status) {
  {
    auto m = owner_.read().prefetch.lock();
    if (auto it = m->find(account); it != m->end() && it->second == status) return {};
    m->insert_or_assign(account, status);
  }
  return owner_.changed({account}, {}, Changed{.directory = true});
}

Result<void, Fault> Viewer::warm(const std::string& account) {
  BodyFetches& reads = needs_.bodies().fetches();
  // What is on screen is taken up first: the preview phase reads it.
  auto& warmed = views_.warmed(account);
  if (const auto* rows = views_.rows(account))
    for (const auto& c : *rows) warmed.insert(c);

  if (!owner_.settings().prefetch) return {};
  // New mail waiting for its body goes first.
  const auto& waiting = needs_.arrivals().bodies;
  if (std::ranges::any_of(waiting, [&](const auto& b) { return std::get<1>(b).account == account; })) return {};
  for (const auto& [at, w] : reads.watches)
    if (at.first.account == account && w.arrival) return {};
  if (!needs_.fetches(account)) return {};
  // Leading alone for long, this server holds its reads ahead.
  if (needs_.mesh_link().joined() && needs_.mesh_link().roles.reads_held()) return {};

  bool gmail = needs_.accounts().gmail_clients().contains(account);
  if (!gmail) {
    ORVEL_TRY_ASSIGN(auto google, needs_.accounts().google_config(account));
    gmail = google.has_value();
  }

  if (views_.warm_paused(account)) {
    PrefetchStatus s = warm_status(account);
    s.path = NetworkPath::Offline;
    s.active = false;
    return warm_state(account, s);
  }

  NetworkPath path = needs_.connectivity().network();
  if (path == NetworkPath::Unknown) path = NetworkPath::Unmetered;
  const bool sign_in = warming::sign_in_needed(needs_.sync_runs(), account);
  if (!gmail && (path == NetworkPath::Metered || path == NetworkPath::Constrained) && !sign_in) {
    ORVEL_TRY(warm_imap(account, path, true));
    return {};
  }
  if (path != NetworkPath::Unmetered) {
    PrefetchStatus s = warm_status(account);
    s.path = path;
    s.active = false;
    return warm_state(account, s);
  }
  if (sign_in) return {};
  if (!gmail) {
    ORVEL_TRY_ASSIGN(bool stop, warm_imap(account, NetworkPath::Unmetered, false));
    if (stop) return {};
  }

  const std::string* scope = views_.scope(account);
  ORVEL_TRY_ASSIGN(auto threads,
                   warming::faulted(
                       orvel_store::warm_threads(owner_.store(), account, scope ? *scope : "@inboxes")));
  const std::set<std::string_view> chosen(threads.begin(), threads.end());
  if (std::ranges::any_of(reads.watches, [&](const auto& e) {
        return e.first.first.account == account && warming::speculative(e.second) &&
               !chosen.contains(e.first.first.id);
      }))
    needs_.bodies().cancel_spec(account);

  ORVEL_TRY_ASSIGN(auto dropped,
                   warming::faulted(orvel_store::trim_google_warm(owner_.store(), account, threads)));
  if (!dropped.empty()) {
    std::vector<orvel_api::list::Key> keys;
    for (auto& id : dropped) keys.push_back(orvel_api::list::Key{account, std::move(id)});
    ORVEL_TRY(owner_.changed({account}, std::move(keys),
                             Changed{.directory = true, .list = true, .reader = true}));
  }

  ORVEL_TRY_ASSIGN(auto usage, warming::faulted(orvel_store::warm_usage(owner_.store(), account)));
  const auto [messages, bytes] = usage;
  const std::uint64_t cap = warming::read_cap(bytes);
  ORVEL_TRY_ASSIGN(auto deferred,
                   warming::faulted(orvel_store::size_deferred(owner_.store(), account, cap)));

  PrefetchStatus s;
  s.targets = threads.size();
  s.messages = messages;
  s.bytes = bytes;
  s.path = NetworkPath::Unmetered;
  s.active = std::ranges::any_of(reads.watches, [&](const auto& e) {
    return e.first.first.account == account && warming::speculative(e.second);
  });

  const auto& open = views_.eager();
  const auto failed_before = reads.warm_failed.find(account);
  std::set<std::string, std::less<>> still_failed;
  std::optional<MessageKey> candidate;
  ORVEL_TRY_ASSIGN(auto all_missing, warming::faulted(orvel_store::missing_google_bodies_in(
                                         owner_.store(), account, threads, warming::kMissingAsked)));
  for (auto& [conversation, missing] : all_missing) {
    const orvel_api::list::Key key{account, conversation};
    if (missing.empty()) {
      ++s.ready;
      continue;
    }
    for (auto& message : missing) {
      if (deferred.contains(message)) {
        s.capped = true;
      } else if (failed_before != reads.warm_failed.end() && failed_before->second.contains(message)) {
        still_failed.insert(message);
        s.capped = true;
      } else if (!candidate && !(open && *open == key) &&
                 !reads.watches.contains(MessageKey{key, message})) {
        candidate.emplace(key, std::move(message));
      }
    }
  }
  if (still_failed.empty())
    reads.warm_failed.erase(account);
  else
    reads.warm_failed.insert_or_assign(account, std::move(still_failed));

  auto failed_now = reads.warm_failed.find(account);
  const std::size_t left_out = (failed_now == reads.warm_failed.end() ? 0 : failed_now->second.size()) +
                               deferred.size();
  if (messages >= warming::kWarmMessages || bytes >= warming::kWarmBytes || left_out > warming::kLeftOut) {
    s.capped = s.ready < s.targets;
    return warm_state(account, s);
  }
  if (!candidate || s.active) return warm_state(account, s);
  ORVEL_TRY(needs_.bodies().queue_body(0, candidate->first, candidate->second, true, cap));
  s.active = true;
  return warm_state(account, s);
}

Result<void, Fault> Viewer::restore_warm() {
  NetworkPath path = needs_.connectivity().network();
  const NetworkPath imap_path = path == NetworkPath::Unknown ? NetworkPath::Unmetered : path;
  ORVEL_TRY_ASSIGN(auto imap, warming::faulted(owner_.store().account_book().imap_accounts()));
  for (const auto& a : imap) {
    PrefetchStatus s;
    s.path = imap_path;
    owner_.read().prefetch.lock()->insert_or_assign(a.a, s);
  }
  ORVEL_TRY_ASSIGN(auto google, warming::faulted(owner_.store().account_book().google_accounts()));
  for (const auto& g : google) {
    const std::string& account = g.a;
    ORVEL_TRY_ASSIGN(auto threads,
                     warming::faulted(orvel_store::warm_threads(owner_.store(), account, "@inboxes")));
    ORVEL_TRY_ASSIGN(auto usage, warming::faulted(orvel_store::warm_usage(owner_.store(), account)));
    PrefetchStatus s;
    s.path = path;
    s.targets = threads.size();
    s.messages = usage.first;
    s.bytes = usage.second;
    for (const auto& conversation : threads) {
      ORVEL_TRY_ASSIGN(auto next,
                       warming::faulted(orvel_store::next_google_body(owner_.store(), account, conversation)));
      if (!next) ++s.ready;
    }
    owner_.read().prefetch.lock()->insert_or_assign(account, s);
  }
  return {};
}

void Viewer::pause_warm(const std::string& account) {
  views_.pause_warm(account);
  needs_.bodies().cancel_spec(account);
  needs_.cancel_repair(account);
  if (auto r = warm(account); !r) log::note("warm failed", r.error());
}

}  // namespace orvel_engine::worker
