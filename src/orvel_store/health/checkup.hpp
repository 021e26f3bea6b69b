#pragma once

// The health role of a store: the upkeep of its file (free space, compaction,
// checkpoints), the tables a background scrub walks and the stored repair
// reports, the reservations of credential handles no row names, the messages
// the message repair reads again, and the list and retry schedule of
// unreadable messages. A Checkup is a view over one Store's connection
// (Store::checkup()); it holds no state of its own and lives no longer than
// the store. Opening, creating and repairing the database file itself stay on
// Store. Reads run on any store, the writes on the owner's writable store.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/mail_box.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/space.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store::health {

class Checkup {
 public:
  // `store` reaches the operations of the store's other roles.
  Checkup(Store& store, Connection& conn) noexcept : store_(store), conn_(conn) {}

  // ---- reservations no row names (credential_sweep.cpp) ----
  // Every handle a credential column names, table by table; may repeat.
  Result<std::vector<std::string>> referenced_handles();
  Result<bool> handle_referenced(std::string_view handle);
  // The reservations no row names; those a row names after all are deleted.
  Result<std::vector<schema::PendingCredential>> pending_credentials_unreferenced();

  // ---- space upkeep and the health scrub (checkup.cpp; records in space.hpp) ----
  // Free-list bytes and all bytes of the main database file.
  Result<FreeSpace> free_space();
  // VACUUM, then a truncating checkpoint; needs the writer's store.
  Result<void> compact();
  // A truncating checkpoint; busy (1) is not a failure.
  Result<Checkpointed> checkpoint();
  // The ordinary tables a background scrub walks, in schema order.
  Result<std::vector<std::string>> scrub_tables();
  // The newest repair report not yet acknowledged.
  Result<std::optional<orvel_api::mail::Repair>> last_repair();
  // Acknowledges every stored repair report.
  Result<void> repair_seen();

  // ---- message repair (repair_targets.cpp); owner's store ----
  // At most `limit` ids of the account's messages whose header facts must be
  // read again, newest first: no signals row, or a draft without its Bcc.
  Result<std::vector<std::string>> repair_targets(std::string_view account, std::uint64_t limit);
  // The message's header facts cannot be had: a signals row with bits 1,
  // unless it has one.
  Result<void> signals_unavailable(std::string_view account, std::string_view message);

  // ---- unreadable messages (problems.cpp, problems.hpp) ----
  // The unreadable entries of the account, or of all, by account and entry.
  Result<std::vector<orvel_api::mail::Problem>> problems(const std::optional<std::string>& account);
  // Every entry of the account (or all) that waits for a retry is due at `now_ms`.
  Result<void> problems_due_now(const std::optional<std::string>& account, std::int64_t now_ms);
  // The rows due at `now_ms`, earliest first, at most `limit`.
  Result<std::vector<orvel_api::mail::Problem>> problems_due(std::int64_t now_ms, std::size_t limit);
  // Moves a row that has a retry time to five minutes after `now_ms`.
  Result<void> problem_postpone(std::string_view account, std::string_view entry, std::int64_t now_ms);

 private:
  Store& store_;
  Connection& conn_;
};

}  // namespace orvel_store::health
