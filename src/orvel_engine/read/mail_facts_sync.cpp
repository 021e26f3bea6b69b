// What an account's background sync is doing, and how long a Gmail account's
// first download still needs, measured from the pace of its recent samples.

#include <chrono>
#include <cmath>
#include <limits>
#include <variant>

#include "orvel_core/time.hpp"
#include "orvel_engine/read/mail_facts.hpp"
#include "orvel_engine/read/meta.hpp"

namespace orvel_engine::read {

namespace accounts = orvel_api::accounts;
using orvel_api::fault::Fault;

accounts::HistoryActivity history_activity(
    const accounts::SyncState& state, std::optional<std::int64_t> retry_at_ms,
    std::optional<std::string> reason_hint, bool offline,
    const std::optional<orvel_source::download::Observation>& download) {
  using accounts::HistoryState;
  using accounts::SyncState;
  using orvel_domain::statics::keep;
  accounts::HistoryActivity out;
  out.state = HistoryState::Waiting;
  out.stage = accounts::Kept("scheduler");
  out.retry_at_ms = retry_at_ms;
  if (std::holds_alternative<SyncState::SignInNeeded>(state.v)) {
    out.state = HistoryState::Stopped;
    out.reason = accounts::Kept("signInNeeded");
    return out;
  }
  const auto* retry = std::get_if<SyncState::Retry>(&state.v);
  const auto* provider = retry ? std::get_if<Fault::Provider>(&retry->cause.v) : nullptr;
  if (provider) {
    if (auto place = provider->value.at()) {
      out.state = HistoryState::Stopped;
      out.stage = keep(*place);
      out.reason = provider->value.reason;
      return out;
    }
  }
  if (offline) {
    out.reason = accounts::Kept("offline");
    return out;
  }
  if (retry) {
    const bool slowdown =
        std::holds_alternative<Fault::RateLimited>(retry->cause.v) ||
        (provider && provider->value.kind == orvel_source::FailureKind::RateLimited);
    out.reason = slowdown ? accounts::Kept("serverSlowdown") : accounts::Kept("retryTime");
    return out;
  }
  if (reason_hint) {
    out.reason = keep(*reason_hint);
    return out;
  }
  const bool syncing = std::holds_alternative<SyncState::Syncing>(state.v);
  if (syncing && download) {
    const auto now = orvel_source::download::Clock::now();
    out.position = download->counts;
    out.stage = download->stage;
    out.reason = download->waiting(now);
    out.state = out.reason ? HistoryState::Waiting : HistoryState::Running;
    if (download->slowdown && *download->slowdown > now) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*download->slowdown - now).count();
      std::int64_t at = 0;
      if (__builtin_add_overflow(orvel_core::time::now_ms(), left, &at))
        at = std::numeric_limits<std::int64_t>::max();
      out.retry_at_ms = at;
    }
    return out;
  }
  out.reason = syncing ? accounts::Kept("accountWork") : accounts::Kept("nextRound");
  return out;
}

std::optional<accounts::BackfillEta> gmail_eta(Meta& meta, std::string_view account, bool active,
                                               std::uint64_t done,
                                               std::optional<std::uint64_t> total) {
  constexpr std::size_t kMaxSamples = 200;
  constexpr std::int64_t kKeepMs = 300000;
  constexpr std::int64_t kResampleMs = 2000;
  constexpr std::int64_t kMeasureMs = 20000;
  // The usual pace of a first download before enough samples exist.
  constexpr double kDefaultRate = 4.75;
  constexpr std::uint64_t kUnitsPerMessage = 20;

  auto pace = meta.pace.lock();
  const std::int64_t now = orvel_core::time::now_ms();
  auto it = pace->find(account);
  if (it == pace->end()) it = pace->emplace(std::string(account), std::deque<PaceSample>{}).first;
  auto& samples = it->second;
  if (samples.empty() || samples.back().done != done || now - samples.back().at_ms >= kResampleMs)
    samples.push_back(PaceSample{now, done});
  while (samples.size() > kMaxSamples) samples.pop_front();
  while (!samples.empty() && now - samples.front().at_ms > kKeepMs) samples.pop_front();
  if (!active) {
    pace->erase(it);
    return std::nullopt;
  }
  if (!total || done >= *total) return std::nullopt;

  const std::uint64_t remaining = *total - done;
  double rate = kDefaultRate;
  bool measured = false;
  if (!samples.empty()) {
    const auto& oldest = samples.front();
    const auto& newest = samples.back();
    const std::int64_t span = newest.at_ms - oldest.at_ms;
    if (span >= kMeasureMs && newest.done > oldest.done) {
      rate = static_cast<double>(newest.done - oldest.done) * 1000.0 / static_cast<double>(span);
      measured = true;
    }
  }
  const double seconds = std::ceil(static_cast<double>(remaining) / rate);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  accounts::BackfillEta eta;
  // 2^64 as a double: anything at or past it saturates.
  eta.seconds = seconds >= 18446744073709551616.0 ? kMax
                : seconds <= 0                    ? 0
                                                  : static_cast<std::uint64_t>(seconds);
  eta.messages_left = remaining;
  eta.units_left = remaining > kMax / kUnitsPerMessage ? kMax : remaining * kUnitsPerMessage;
  eta.updated_ms = now;
  eta.measured = measured;
  return eta;
}

void forget_pace(Meta& meta, std::string_view account) {
  auto pace = meta.pace.lock();
  if (auto it = pace->find(account); it != pace->end()) pace->erase(it);
}

}  // namespace orvel_engine::read
