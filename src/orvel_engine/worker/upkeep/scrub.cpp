// The idle upkeep: markup passes over stored HTML, the authentication fill
// (compose headers read again for messages with markup but no record of
// their sender's domain), and one table integrity check at a time. Each step
// is small and bounded, and none runs while a sync run is under way.

#include "orvel_engine/worker/upkeep/scrub.hpp"

#include "orvel_api/state.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/sync/remote.hpp"
#include "orvel_engine/worker/network/connectivity.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_engine/worker/upkeep/maintenance.hpp"
#include "orvel_engine/worker/views/views.hpp"
#include "orvel_platform/platform.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/health/checkup.hpp"
#include "orvel_store/markup.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/salvage.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::worker {

namespace scrub {
bool MARKUP_LEFT = true;
bool AUTH_LEFT = true;
bool FILLING = false;
Guarded SCRUB;
}  // namespace scrub

namespace asio = boost::asio;
using orvel_core::Err;
using orvel_core::Result;
using std::chrono::duration_cast;
using std::chrono::seconds;

namespace {

constexpr std::size_t kMarkupStep = 50;
constexpr std::size_t kFillStep = 50;
constexpr seconds kTableGap{60};
constexpr seconds kPowerKept{599};

bool syncing(const SyncRuns& runs) { return !runs.sync_tasks.empty(); }

bool provider_gone(const orvel_source::SourceError& error) {
  if (std::holds_alternative<orvel_source::SourceError::Gone>(error.v)) return true;
  const auto* provider = std::get_if<orvel_source::SourceError::Provider>(&error.v);
  return provider && provider->value.kind == orvel_source::FailureKind::NotFound;
}

asio::awaitable<Done::AuthFill::Outcome> read_headers(std::shared_ptr<SourceOpener> opener, Remote remote,
                                                      std::filesystem::path profile, std::vector<std::string> ids) {
  auto opening = opener->source(remote, profile);
  auto opened = co_await std::move(opening);
  if (!opened) co_return Err(std::move(opened).error());
  std::vector<std::pair<std::string, std::optional<orvel_source::MailHeaders>>> kept;
  for (const auto& id : ids) {
    auto reading = (*opened)->compose_headers(id);
    auto read = co_await std::move(reading);
    if (read) {
      kept.emplace_back(id, std::move(*read));
    } else if (provider_gone(read.error())) {
      kept.emplace_back(id, std::nullopt);
    } else {
      // What was read before the failure is still stored.
      if (!kept.empty()) break;
      co_return Err(Fault::from(read.error()));
    }
  }
  co_return kept;
}

asio::awaitable<Done> auth_fill_job(std::shared_ptr<SourceOpener> opener, Remote remote,
                                    std::filesystem::path profile, std::vector<std::string> ids) {
  std::string account = remote.account;
  auto reading = read_headers(std::move(opener), std::move(remote), std::move(profile), std::move(ids));
  auto outcome = co_await std::move(reading);
  co_return Done(Done::AuthFill{std::move(account), std::move(outcome)});
}

asio::awaitable<Done> table_check_job(std::filesystem::path profile, std::string table) {
  bool passed = true;
  try {
    // Named locals: a temporary inside the co_await is destroyed twice by this compiler.
    // By value: an aborted job ends its frame while the check still runs.
    auto check = [profile, table]() { return orvel_store::salvage::check_table(profile, table); };
    auto checking = orvel_core::task::spawn_blocking(std::move(check));
    auto checked = co_await std::move(checking);
    // Only an answer of "damaged" fails; a check that could not run passes.
    if (checked && !*checked) passed = false;
  } catch (...) {
  }
  co_return Done(Done::TableCheck{passed});
}

}  // namespace

void Maintenance::markup_step() {
  if (!scrub::MARKUP_LEFT || syncing(needs_.sync_runs())) return;
  auto pass = orvel_store::markup::pass(owner_.store(), kMarkupStep);
  if (!pass || pass->read == 0) {
    scrub::MARKUP_LEFT = false;
    return;
  }
  if (pass->facts == 0) return;
  if (auto r = owner_.changed({}, {}, Changed{.reader = true}); !r) log::note("change not announced", r.error());
}

void Maintenance::fill_step() {
  if (!scrub::AUTH_LEFT || scrub::FILLING || syncing(needs_.sync_runs())) return;
  if (needs_.connectivity().network() == orvel_api::accounts::NetworkPath::Offline) return;
  std::optional<std::pair<std::string, std::vector<std::string>>> chosen;
  for (const auto& [account, watch] : needs_.sync_runs().watches) {
    // Accounts that cannot be reached now, or that another computer
    // fetches, are passed over.
    if (needs_.views().warm_paused(account)) continue;
    auto ids = orvel_store::markup::without_auth(owner_.store(), account, kFillStep);
    if (!ids || ids->empty()) continue;
    chosen.emplace(account, std::move(*ids));
    break;
  }
  if (!chosen) {
    scrub::AUTH_LEFT = false;
    return;
  }
  // A later idle turn chooses again.
  auto where = needs_.remote(chosen->first);
  if (!where) return;
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return;
  scrub::FILLING = true;
  owner_.jobs().spawn(rt->executor(), auth_fill_job(needs_.sync_runs().opener(), std::move(*where), owner_.profile(),
                                                    std::move(chosen->second)));
}

void Maintenance::table_step() {
  std::lock_guard hold(scrub::SCRUB.lock);
  scrub::Scrub& s = scrub::SCRUB.scrub;
  if (s.running) return;
  const auto now = std::chrono::steady_clock::now();
  if (s.last_try && duration_cast<seconds>(now - *s.last_try) < kTableGap) return;
  if (syncing(needs_.sync_runs()) || orvel_api::state::DAMAGED.load()) return;
  s.last_try = now;
  if (!s.power_check || duration_cast<seconds>(now - s.power_check->first) > kPowerKept)
    s.power_check.emplace(now, orvel_platform::scrub_power_ok());
  if (!s.power_check->second) return;
  if (s.next_table >= s.tables.size()) {
    auto tables = owner_.store().checkup().scrub_tables();
    if (!tables) return;
    s.tables = std::move(*tables);
    s.next_table = 0;
    if (s.tables.empty()) return;
  }
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return;
  std::string table = s.tables[s.next_table++];
  s.running = true;
  owner_.jobs().spawn(rt->executor(), table_check_job(owner_.profile(), std::move(table)));
}

void Maintenance::idle_scrub() {
  markup_step();
  fill_step();
  table_step();
}

void Maintenance::idle_scrub_here() {
  // The fill passes over the accounts another computer of the person
  // fetches: they are paused for the length of the scrub only.
  std::vector<std::string> others;
  for (const auto& [account, watch] : needs_.sync_runs().watches)
    if (!needs_.fetches(account) && !needs_.views().warm_paused(account)) others.push_back(account);
  for (const auto& account : others) needs_.views().pause_warm(account);
  idle_scrub();
  for (const auto& account : others) needs_.views().resume_warm(account);
}

void Maintenance::finish_scrub(bool passed) {
  {
    std::lock_guard hold(scrub::SCRUB.lock);
    scrub::SCRUB.scrub.running = false;
  }
  if (passed) return;
  orvel_api::state::note_damage();
  if (auto r = owner_.changed({}, {}, Changed{.directory = true}); !r) log::note("change not announced", r.error());
}

void Maintenance::finish_auth_fill(const std::string& account, Done::AuthFill::Outcome result) {
  scrub::FILLING = false;
  if (!result) return;
  std::vector<orvel_api::list::Key> keys;
  for (const auto& [id, headers] : *result) {
    if (!orvel_store::markup::refresh_headers(owner_.store(), account, id,
                                              headers.value_or(orvel_source::MailHeaders{})))
      continue;
    auto conversation = owner_.store().reader_reads().entry_conversation(account, id);
    if (conversation && *conversation) keys.push_back(orvel_api::list::Key{account, **conversation});
  }
  if (auto r = owner_.changed({account}, std::move(keys), Changed{.reader = true}); !r)
    log::note("change not announced", r.error());
}

}  // namespace orvel_engine::worker
