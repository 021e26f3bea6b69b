#include "orvel_engine/worker/accounts/google.hpp"

#include <algorithm>
#include <limits>

#include "orvel_api/fault_client.hpp"
#include "orvel_engine/worker/accounts/client_check.hpp"
#include "orvel_engine/worker/accounts/grant_store.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"
#include "orvel_engine/worker/accounts/setup.hpp"
#include "orvel_core/time.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/account_keys.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/google_clients.hpp"
#include "orvel_store/upkeep/owner_upkeep.hpp"
#include "source_gmail/http/api.hpp"

namespace orvel_engine::worker {

void AccountSetup::keep_client(std::string account, google::Cached cached) {
  clients_.insert_or_assign(std::move(account), std::move(cached));
}

void AccountSetup::retire_google(std::string_view account) {
  auto it = clients_.find(account);
  if (it == clients_.end()) return;
  google::Cached gone = std::move(it->second);
  clients_.erase(it);
  if (gone.client) gone.client->retire();
  std::lock_guard held(gone.live->lock);
  gone.live->live = false;
}

}  // namespace orvel_engine::worker

namespace orvel_engine::worker::google {

using orvel_api::fault::Fault;
using orvel_core::Err;
using orvel_core::SecretText;
using orvel_source::SourceError;

namespace google_client_detail {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

// Milliseconds from `now` to `at`, 0 when `at` is not ahead.
std::uint64_t left_ms(Instant now, Instant at) {
  if (at <= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count());
}

// Nanoseconds from `wall` to `at_ms`, none when `at_ms` is not ahead.
std::chrono::nanoseconds ahead(std::uint64_t at_ms, std::uint64_t wall) {
  if (at_ms <= wall) return std::chrono::nanoseconds::zero();
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
      at_ms - wall, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000))));
}

Fault client_removed() {
  return orvel_api::fault::client_fault(orvel_source::FailureKind::Permission, orvel_source::reasons::kClientRemoved);
}

// The OAuth client the account's configuration text names: the built-in
// one, one stored in the profile (its text read through the credential
// store when the client loads it), or a configuration file's path.
orvel_core::Result<source_gmail::oauth::ClientConfig, Fault> named_client(orvel_store::Store& store,
                                                                           std::string_view text,
                                                                           const ClientPlace& place) {
  namespace oauth = source_gmail::oauth;
  // A program without a client of its own refuses it as it refuses a
  // stored client that is gone.
  if (text == "builtin:google") {
    if (!place.built_in) return Err(client_removed());
    return oauth::ClientConfig(oauth::ClientConfig::BuiltIn{});
  }
  if (text.starts_with("client:")) {
    auto stored = store.account_book().google_client(text.substr(7));
    if (!stored) return Err(orvel_store::to_fault(stored.error()));
    if (!*stored) return Err(client_removed());
    // A live flag of its own: retiring an account's client never stops its
    // OAuth client's text from loading.
    auto vault = std::make_shared<GrantStore>((*stored)->host, place.profile, (*stored)->credential,
                                              std::make_shared<Live>(), place.fixture);
    return oauth::ClientConfig(oauth::ClientConfig::Stored{std::move(vault)});
  }
  return oauth::ClientConfig(oauth::ClientConfig::File{std::filesystem::path(std::string(text))});
}

}  // namespace google_client_detail

using namespace google_client_detail;

Saved snapshot(const Budget& budget, Instant now, std::int64_t wall_ms) {
  Instant end = now;
  std::uint64_t units = 0;
  Instant full;
  {
    auto held = budget.lock();
    const source_gmail::http::Budget& spending = *held;
    for (const auto& spend : spending.window) {
      if (now - spend.at >= kSpendWindow) continue;
      units += spend.units;
      end = std::max(end, spend.at + kSpendWindow);
    }
    if (spending.cooldown_until > now) {
      units = kUnitLimit;
      end = std::max(end, spending.cooldown_until);
    }
    full = spending.pace_until;
  }
  const std::uint64_t wall = wall_ms > 0 ? static_cast<std::uint64_t>(wall_ms) : 0;
  Saved out;
  out.units = static_cast<std::uint32_t>(std::min<std::uint64_t>(units, kUnitLimit));
  out.until_ms = add(add(wall, left_ms(now, end)), 1);
  out.full_ms = add(add(wall, left_ms(now, full)), 1);
  return out;
}

Restore restore_of(const orvel_store::owner_services::GoogleBudget& stored, std::int64_t wall_ms) {
  const std::uint64_t wall = wall_ms > 0 ? static_cast<std::uint64_t>(wall_ms) : 0;
  Restore out;
  out.remaining = stored.until_ms ? ahead(*stored.until_ms, wall) : std::chrono::nanoseconds(kSpendWindow);
  out.units = stored.units;
  if (stored.full_ms) out.pace_lead = ahead(*stored.full_ms, wall);
  return out;
}

orvel_store::Result<void> save_budgets(orvel_store::Store& store,
                                       const std::map<std::string, Cached, std::less<>>& clients, Instant now,
                                       std::int64_t wall_ms) {
  for (const auto& [account, cached] : clients) {
    if (!cached.client) continue;
    const Saved saved = snapshot(cached.client->budget, now, wall_ms);
    if (auto r = store.owner_upkeep().release_google_budget(account, saved.until_ms, saved.units, saved.full_ms); !r) return r;
  }
  return {};
}

orvel_core::Result<source_gmail::oauth::ClientConfig, Fault> client_config(orvel_store::Store& store,
                                                                           std::string_view text,
                                                                           const ClientPlace& place) {
  return named_client(store, text, place);
}

orvel_core::Result<Cached, Fault> make_client(orvel_store::Store& store,
                                              const orvel_store::google::GoogleAccount& account,
                                              const ClientPlace& place) {
  Cached made;
  ORVEL_TRY_ASSIGN(std::string host, credential_host(account.api_base, place.fixture));
  auto vault = std::make_shared<GrantStore>(std::move(host), place.profile, account.credential, made.live,
                                            place.fixture);
  ORVEL_TRY_ASSIGN(auto config, named_client(store, account.config_path, place));
  const std::optional<std::string_view> base =
      account.api_base ? std::optional<std::string_view>(*account.api_base) : std::nullopt;
  if (place.http) {
    auto endpoints = source_gmail::oauth::Endpoints::make(base);
    if (!endpoints) return Err(Fault::from(endpoints.error()));
    made.client = source_gmail::http::Api::assemble(std::move(*endpoints), place.http, config, std::nullopt, vault);
  } else {
    auto api = source_gmail::http::Api::make(base, config, std::nullopt, vault);
    if (!api) return Err(Fault::from(api.error()));
    made.client = std::move(*api);
  }
  made.client->tracing = place.tracing;
  made.client->write_scope = account.granted;
  made.client->writes = account.granted && account.writes_enabled;
  auto stored = store.owner_upkeep().claim_google_budget(account.a);
  if (!stored) return Err(orvel_store::to_fault(stored.error()));
  const Restore seed = restore_of(*stored, orvel_core::time::now_ms());
  made.client->restore_budget(seed.remaining, seed.units, seed.pace_lead);
  return made;
}

}  // namespace orvel_engine::worker::google

namespace orvel_engine::worker::google {

source_gmail::http::Result<SecretText> GrantStore::load() {
  std::lock_guard held(live_->lock);
  if (!live_->live) return Err(SourceError(SourceError::Authorization{}));
  auto item = secrets::open(profile_, handle_, host_, fixture_, false);
  if (!item) return Err(SourceError(SourceError::Credentials{}));
  auto text = (*item)->get();
  if (!text) return Err(SourceError(SourceError::Credentials{}));
  return std::move(*text);
}

source_gmail::http::Result<void> GrantStore::replace(SecretText refresh_token) {
  std::lock_guard held(live_->lock);
  if (!live_->live) return Err(SourceError(SourceError::Authorization{}));
  auto item = secrets::open(profile_, handle_, host_, fixture_, false);
  if (!item) return Err(SourceError(SourceError::Credentials{}));
  if (!(*item)->replace(refresh_token.expose())) return Err(SourceError(SourceError::Credentials{}));
  return {};
}

std::shared_ptr<PreRead> PreRead::token(SecretText token, const std::filesystem::path& profile, std::string handle,
                                        std::string host, bool fixture) {
  auto store = std::make_shared<GrantStore>(std::move(host), profile, std::move(handle), std::make_shared<Live>(),
                                            fixture);
  return std::make_shared<PreRead>(std::move(token), std::move(store));
}

source_gmail::http::Result<void> PreRead::replace(SecretText refresh_token) {
  if (!store_) return Err(SourceError(SourceError::Credentials{}));
  return store_->replace(std::move(refresh_token));
}

}  // namespace orvel_engine::worker::google
