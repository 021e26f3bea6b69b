#pragma once

// What the engine and the providers share about one long download: its
// progress (stage, counts, estimate, server slowdown, waiting requests) and
// the back-off between retries. The pacing interface is in download_pacer.hpp,
// apart, so that this header stays free of Asio.

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "orvel_domain/statics.hpp"

namespace orvel_source::download {

using orvel_domain::statics::Kept;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// (done, total) of a stage that counts items.
using Counts = std::pair<uint64_t, uint64_t>;

// Why a request waits; the order indexes Observation::waiters.
enum class WaitReason : uint8_t {
  Budget,          // for the request budget
  ForegroundWork,  // giving way to work the person is waiting for
};

// The whole state of one download, copied out of a Progress.
struct Observation {
  std::optional<Counts> counts;     // of the current stage, when it counts items
  std::optional<uint64_t> estimate;  // the provider's estimate for the download
  std::optional<Instant> slowdown;   // the server asked to slow down until then
  Kept stage;                        // the current stage
  // The timing of the stage being measured: its name and total when the
  // clock started, the done count then and the last one reported.
  Kept clock_stage;
  uint64_t clock_total = 0;
  uint64_t clock_base = 0;
  uint64_t clock_last = 0;
  std::optional<Instant> clock_started;
  std::array<uint64_t, 2> waiters{};  // by WaitReason

  // The expected whole seconds left in the stage, from the pace since its
  // clock started; none until a second has passed and an item was done, and
  // none once the stage is complete.
  std::optional<uint64_t> stage_seconds_left(Instant now = Clock::now()) const;

  // Why the download waits now: "serverSlowdown", "foregroundWork", "budget",
  // or none.
  std::optional<Kept> waiting(Instant now = Clock::now()) const;
};

class Progress;

// Counts one waiting request for as long as it lives. Must not outlive the
// Progress that made it; may be dropped on any thread.
class [[nodiscard]] Waiting {
 public:
  Waiting(Waiting&& other) noexcept
      : progress_(std::exchange(other.progress_, nullptr)), reason_(other.reason_) {}
  Waiting& operator=(Waiting&&) = delete;
  Waiting(const Waiting&) = delete;
  ~Waiting();

 private:
  friend class Progress;
  Waiting(Progress& progress, WaitReason reason) noexcept : progress_(&progress), reason_(reason) {}
  Progress* progress_;
  WaitReason reason_;
};

// The state of one download behind a mutex, shared (by std::shared_ptr)
// between the engine's sync task and the provider code it runs, on any
// threads. Each operation holds the lock for a few field updates only.
class Progress {
 public:
  Progress() = default;
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // The download is in stage `name`, with item counts when it counts them. A
  // new name, a new total or a smaller done count restarts the stage clock;
  // a report without counts leaves the clock as it is.
  void stage(Kept name, std::optional<Counts> counts, Instant now = Clock::now());

  // One more request waits for `reason` until the guard is dropped.
  Waiting waiting(WaitReason reason);

  void estimate(uint64_t estimate);

  // The server asked to slow down until `until`; a later deadline held stays.
  void slowdown(Instant until);

  Observation snapshot() const;

 private:
  friend class Waiting;
  mutable std::mutex mu_;
  Observation state_;
};

// The pause before retry number `retry` (0 for the first) of a failed
// request: an exponential span from 1 s, at most 150 s from the ninth retry
// on, plus a jitter of up to the span again taken from the wall clock's
// sub-second nanoseconds.
std::chrono::milliseconds retry_delay(uint32_t retry);
std::chrono::milliseconds retry_delay(uint32_t retry, std::chrono::system_clock::time_point wall);

}  // namespace orvel_source::download
