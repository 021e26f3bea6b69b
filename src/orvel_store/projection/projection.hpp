#pragma once

// The read model of the mailbox: one slot per conversation and list scope,
// per-day tallies of the slots, a log of slot changes and one rising
// revision. Triggers on the base tables mark changed conversations dirty;
// publishing (ReadModel::publish_inner, run by each writer inside its own
// transaction) rebuilds their slots, so base tables and read model commit
// together. The operations of the read model are declared in read_model.hpp;
// this header holds the fragments that readers compose their statements from.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "orvel_store/store.hpp"

namespace orvel_store::projection {

// The inbox scopes list only the last 30 days.
inline constexpr std::int64_t kInboxWindowMs = 2592000000;
// The start of "no window".
inline constexpr std::int64_t kNoWindow = std::numeric_limits<std::int64_t>::min();
// The slot change log keeps this many revisions below the current one.
inline constexpr std::int64_t kSlotChangeRevisions = 2000;
// The search index step of a publish moves at most this many rows.
inline constexpr std::uint32_t kIndexPerPublish = 2000;

// `t` − `d` for d ≥ 0, held at the smallest 64-bit value instead of wrapping.
std::int64_t saturating_sub(std::int64_t t, std::int64_t d) noexcept;

// The local day of `t` under `offset_ms`: the UTC instant of the local
// midnight that begins it. Times before 1970 fall into their own day.
std::int64_t day_of(std::int64_t t, std::int64_t offset_ms) noexcept;

// A list scope resolved for reading (ReadModel::list_scope). `scope` is borrowed
// from the caller and must outlive this value.
struct ListScope {
  std::string_view scope;
  // The inbox window start; kNoWindow for scopes without a window.
  std::int64_t since = kNoWindow;
  // When set, lists show each slot's own unread flag rather than the one the
  // fresh set remembers.
  bool live_unread = false;

  // A sub-select of the scope's slots inside the window, aliased `s` inside.
  // ?1 is the scope name; `param` is the placeholder the caller binds to
  // `since` (e.g. "?3"); `hint` goes after the alias.
  std::string slots(std::string_view param, std::string_view hint) const;
};

// The subquery giving the desired value of the newest active write job's
// patch of `field` for the message (`a`, `entry`), or null. The arguments are
// SQL expressions (the field as a literal such as "'unread'"); every reader
// that shows flags or memberships uses this same text.
std::string write_latest_expr(std::string_view a, std::string_view entry, std::string_view field);

// Moves a slot change log that older builds made over to the key this build
// writes, and drops the index by revision they keep beside it.
Result<void> rekey_change_log(Connection& conn);

}  // namespace orvel_store::projection
