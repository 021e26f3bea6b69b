#pragma once

// What the store services behind the engine owner's loop, timers and quit
// sequence (upkeep/owner_upkeep.hpp) share: the form of indexed text, the
// saved Gmail request budget, the records of move witnesses and claimed
// patches, and the threshold of idle compaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "orvel_core/json/describe.hpp"
#include "orvel_store/space.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store::owner_services {

// ---- the full-text index ----
// The form a text is given to the index in, and every query word too, so
// that both sides tokenize alike: each pictograph becomes its own token
// " u<hex> ", each CJK character a token of its own, and control characters
// spaces. Never fails; any thread.
std::string index_text(std::string_view text);

// ---- the Gmail request budget ----
// The budget the Gmail client saves between runs: the time it saves with
// the budget, the level (0 to 100) and when the budget is full again.
struct GoogleBudget {
  std::optional<std::uint64_t> until_ms;
  std::uint32_t units = 0;
  std::optional<std::uint64_t> full_ms;
  bool operator==(const GoogleBudget&) const = default;
};
ORVEL_RECORD(GoogleBudget, until_ms, units, full_ms)

// ---- the write task's claims ----
// A move witness: (job id, proof).
using Witness = std::pair<std::int64_t, std::string>;
// A patch as the write task sends it: (field, before, desired).
using Patch = std::tuple<std::string, bool, bool>;

// ---- idle compaction ----
// Whether a database with this free space gives back enough to be worth a
// full vacuum: at least 64 MiB free and at least a fifth of its size.
bool compaction_worthwhile(const FreeSpace& space) noexcept;

}  // namespace orvel_store::owner_services
