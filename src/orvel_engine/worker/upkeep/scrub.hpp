#pragma once

// The idle upkeep's progress, shared by every worker of the process and never
// reset while it runs (upkeep/scrub.cpp): whether markup passes and the
// authentication fill may still find work, whether a fill task runs, and
// where the table scrub stands.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvel_engine::worker::scrub {

struct Scrub {
  std::vector<std::string> tables;  // the tables of the current cycle
  std::uint64_t next_table = 0;     // index of the next table to check
  bool running = false;             // a table check job runs
  // When the scrub step last passed its waiting conditions.
  std::optional<std::chrono::steady_clock::time_point> last_try;
  // The last power answer and when it was taken.
  std::optional<std::pair<std::chrono::steady_clock::time_point, bool>> power_check;
};

// Touched by the owner thread only.
extern bool MARKUP_LEFT;
extern bool AUTH_LEFT;
extern bool FILLING;

struct Guarded {
  std::mutex lock;
  Scrub scrub;
};
extern Guarded SCRUB;

}  // namespace orvel_engine::worker::scrub
