#pragma once

// What the worker keeps of a Gmail API account: its shared Gmail API client
// and the client's live flag, and the saving of the clients' request
// budgets at quit.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/guarded.hpp"
#include "orvel_store/accounts/account_keys.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/upkeep/owner_records.hpp"
#include "source_gmail/http/budget.hpp"
#include "source_gmail/oauth.hpp"

namespace source_gmail::http {
class Api;
class HttpClient;
}  // namespace source_gmail::http

namespace orvel_engine::worker::google {

using Instant = std::chrono::steady_clock::time_point;

// A client's request budget under its lock: the account's tasks spend from
// other threads.
using Budget = orvel_core::task::Guarded<source_gmail::http::Budget>;

// The budget as the store keeps it: wall-clock milliseconds.
struct Saved {
  std::uint64_t until_ms = 0;
  std::uint32_t units = 0;
  std::uint64_t full_ms = 0;
  bool operator==(const Saved&) const = default;
};

// A spend counts for this long.
inline constexpr std::chrono::milliseconds kSpendWindow{1020};
inline constexpr std::uint32_t kUnitLimit = 100;

// The budget at `now` (monotonic) and `wall_ms` (wall clock; a reading
// before the epoch counts as 0), taken under the budget's lock: the units
// still counted and when they stop counting (a cooldown counts as the whole
// budget until it ends), and when the steady pace is back.
Saved snapshot(const Budget& budget, Instant now, std::int64_t wall_ms);

// What a new client is seeded with from the stored budget at `wall_ms`: how
// long the saved window still runs (1.02 s when no time was saved), its
// units, and how far the pace lies ahead (none when no time was saved).
struct Restore {
  std::chrono::nanoseconds remaining{};
  std::uint32_t units = 0;
  std::optional<std::chrono::nanoseconds> pace_lead;
  bool operator==(const Restore&) const = default;
};
Restore restore_of(const orvel_store::owner_services::GoogleBudget& stored, std::int64_t wall_ms);

// True from the making of a client until its retirement, never again after.
// Shared by the cache entry and the client's vault; read and set under its
// own lock.
struct Live {
  std::mutex lock;
  bool live = true;
};

// An account's entry in the worker's client cache.
struct Cached {
  std::shared_ptr<source_gmail::http::Api> client;
  std::shared_ptr<Live> live = std::make_shared<Live>();
};

// Writes every client's budget to the store, in account id order; the first
// failure ends it.
orvel_store::Result<void> save_budgets(orvel_store::Store& store,
                                       const std::map<std::string, Cached, std::less<>>& clients, Instant now,
                                       std::int64_t wall_ms);

// What the worker needs to make an account's client.
struct ClientPlace {
  std::filesystem::path profile;
  bool fixture = false;  // a test profile
  bool tracing = false;  // answers go to the diagnostic trace
  // The HTTP client the new client uses; none: its own (tests stand in).
  std::shared_ptr<source_gmail::http::HttpClient> http;
  // Whether this program carries a Google client of its own.
  bool built_in = false;
};

// The OAuth client a configuration text names: "builtin:google" (the
// provider failure "clientRemoved" in a program without a client of its
// own), "client:" and a stored client's key (the same failure when none
// matches), or else a configuration file's path. Nothing is read from the
// credential store or the file here.
orvel_core::Result<source_gmail::oauth::ClientConfig, orvel_api::fault::Fault> client_config(
    orvel_store::Store& store, std::string_view text, const ClientPlace& place);

// Makes the account's client over its refresh grant in the credential store:
// the switches set from the record, the stored budget claimed and restored.
// A store failure drops the new client.
orvel_core::Result<Cached, orvel_api::fault::Fault> make_client(orvel_store::Store& store,
                                                                const orvel_store::google::GoogleAccount& account,
                                                                const ClientPlace& place);

}  // namespace orvel_engine::worker::google
