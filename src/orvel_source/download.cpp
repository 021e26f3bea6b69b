#include "orvel_source/download.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvel_source::download {

std::optional<uint64_t> Observation::stage_seconds_left(Instant now) const {
  if (!counts || !clock_started) return std::nullopt;
  const auto [done, total] = *counts;
  if (!(done < total && done > clock_base)) return std::nullopt;
  const double elapsed = std::chrono::duration<double>(now - *clock_started).count();
  if (elapsed < 1.0) return std::nullopt;
  const double left =
      std::ceil(elapsed * static_cast<double>(total - done) / static_cast<double>(done - clock_base));
  // 2^64: every double below it converts to uint64_t without overflow.
  if (!(left < 18446744073709551616.0)) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(left);
}

std::optional<Kept> Observation::waiting(Instant now) const {
  if (slowdown && *slowdown > now) return Kept("serverSlowdown");
  if (waiters[static_cast<std::size_t>(WaitReason::ForegroundWork)] != 0) {
    return Kept("foregroundWork");
  }
  if (waiters[static_cast<std::size_t>(WaitReason::Budget)] != 0) return Kept("budget");
  return std::nullopt;
}

Waiting::~Waiting() {
  if (progress_ == nullptr) return;
  std::lock_guard lock(progress_->mu_);
  --progress_->state_.waiters[static_cast<std::size_t>(reason_)];
}

void Progress::stage(Kept name, std::optional<Counts> counts, Instant now) {
  std::lock_guard lock(mu_);
  Observation& s = state_;
  if (counts) {
    const auto [done, total] = *counts;
    const bool restart = !s.clock_started || s.clock_stage != name.view() ||
                         s.clock_total != total || done < s.clock_last;
    if (restart) {
      s.clock_stage = name;
      s.clock_total = total;
      s.clock_base = done;
      s.clock_last = done;
      s.clock_started = now;
    } else {
      s.clock_last = done;
    }
  }
  s.stage = name;
  s.counts = counts;
}

Waiting Progress::waiting(WaitReason reason) {
  {
    std::lock_guard lock(mu_);
    ++state_.waiters[static_cast<std::size_t>(reason)];
  }
  return Waiting(*this, reason);
}

void Progress::estimate(uint64_t estimate) {
  std::lock_guard lock(mu_);
  state_.estimate = estimate;
}

void Progress::slowdown(Instant until) {
  std::lock_guard lock(mu_);
  if (!state_.slowdown || *state_.slowdown < until) state_.slowdown = until;
}

Observation Progress::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::chrono::milliseconds retry_delay(uint32_t retry) {
  return retry_delay(retry, std::chrono::system_clock::now());
}

std::chrono::milliseconds retry_delay(uint32_t retry, std::chrono::system_clock::time_point wall) {
  const uint64_t base = std::min<uint64_t>(uint64_t{1} << (std::min<uint32_t>(retry, 8) + 1), 300);
  const uint64_t span_ms = base * 500;
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
  // The sub-second part is cheap, spread-out jitter with no random source.
  const uint64_t nanos = since_epoch < 0 ? 0 : static_cast<uint64_t>(since_epoch % 1'000'000'000);
  const uint64_t jitter_ms = nanos % (span_ms + 1);
  return std::chrono::milliseconds(span_ms + jitter_ms);
}

}  // namespace orvel_source::download
