#pragma once

// The record of where a draft's copy on the mail server stands: one
// draft_remote row per draft id (read by Outbox::draft_remote).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_core/json/describe.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store::draft_remote {

struct DraftRemote {
  std::string account;
  std::optional<std::string> server;  // the provider's handle of the copy
  std::optional<std::string> entry;   // the stored message that is the copy
  std::optional<std::string> mid;     // Message-ID of the last save
  std::int64_t saved_rev = 0;
  std::optional<std::int64_t> saved_ms;
  // 'pending', 'saving', 'saved', 'waiting', 'conflict', 'deleted', 'sent' or 'off'
  std::string state;
  std::optional<std::int64_t> remote_ms;
  std::int64_t attempt = 0;  // failed tries since the last successful save
  std::optional<std::int64_t> next_ms;
  std::optional<std::string> reason;
  bool force = false;  // the person keeps the local version
  std::optional<std::string> other;  // the server's version in a conflict
  std::optional<std::string> marker;
  bool operator==(const DraftRemote&) const = default;
};
ORVEL_RECORD(DraftRemote, account, server, entry, mid, saved_rev, saved_ms, state, remote_ms, attempt, next_ms,
             reason, force, other, marker)

}  // namespace orvel_store::draft_remote
