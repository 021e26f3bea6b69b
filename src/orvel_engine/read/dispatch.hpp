#pragma once

// The read-only commands a query thread answers: one arm per command kind,
// run inside the read transaction the thread opened on its own store. No arm
// writes to the database.

#include <cstdint>
#include <optional>
#include <string_view>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/list/search.hpp"
#include "orvel_store/intent.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::read {

struct Meta;

using Answered = orvel_core::Result<orvel_api::answer::Answer, orvel_api::fault::Fault>;

// What one query thread keeps for itself between requests; made empty when
// the thread starts and dropped when it ends. Only that thread touches it.
struct ThreadState {
  orvel_store::intent::Cache intents;   // people, organisations and entities for searches
  orvel_engine::list::Snapshots searches;  // the searches list pages are cut from
};

// What an arm may use besides the command, the store and the revision.
struct Context {
  Meta& meta;
  bool fresh_pending = false;  // a fresh-list reset is asked for and not done yet
  ThreadState& own;
  // Where arms take the current time, when they start.
  orvel_core::time::LocalClock (*now)() = &orvel_core::time::LocalClock::now;
};

// The limits of the table, applied before the store is asked.
inline constexpr std::uint64_t kDraftRowsMost = 500;
inline constexpr std::uint64_t kWatchEventsMost = 100;
inline constexpr std::uint64_t kListChangesMost = 5000;
inline constexpr std::uint64_t kMessageHitsMost = 201;
inline constexpr std::size_t kTriageKeysMost = 200;
inline constexpr std::size_t kFindTextMost = 1024;
inline constexpr std::uint64_t kSenderGroupsLimit = 200;

// `asked` within 1..most.
constexpr std::uint64_t clamp_limit(std::uint64_t asked, std::uint64_t most) {
  return asked < 1 ? 1 : asked > most ? most : asked;
}

// The limit `command` asks its store operation for, after the clamps; none
// for a kind whose limit is not clamped here.
std::optional<std::uint64_t> store_limit(const orvel_api::command::Command& command);

// Whether an in-conversation find may search `text`: something besides
// white space, at most 1024 bytes.
bool find_text_ok(std::string_view text);

// The answer to `request` from `store`, inside a snapshot at `revision`.
// Invalid for a kind that is not read-only.
Answered dispatch(const orvel_api::command::Command& request, orvel_store::Store& store,
                  std::uint64_t revision, Context& context);

// The answer to `request` while the thread cannot read its store (no store
// in its slot, or the profile is damaged).
Answered unreadable(const orvel_api::command::Command& request, Meta& meta);

// The idle step of the background thread, inside a snapshot of its store.
orvel_core::Result<void, orvel_api::fault::Fault> warm_up(ThreadState& own, orvel_store::Store& store,
                                                          const orvel_core::time::LocalClock& now);

}  // namespace orvel_engine::read
