#pragma once

// Outgoing messages: a submission frozen from a draft, where it stands, and
// why it has not left yet.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "orvel_api/drafts.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_core/kept_json.hpp"
#include "orvel_source/error.hpp"

namespace orvel_api::mail {

// Why a message has not left yet, and when it is tried next.
struct Waiting {
  orvel_domain::statics::Kept reason;  // "held", "scheduled", "offline", ...
  std::optional<int64_t> next_try_ms;
  bool operator==(const Waiting&) const = default;
};
ORVEL_RECORD(Waiting, reason, next_try_ms)

struct Outgoing {
  std::optional<Waiting> waiting;  // filled for answers only
  std::optional<std::pair<uint64_t, uint64_t>> progress;  // bytes uploaded, bytes in all
  std::optional<int64_t> scheduled_ms;
  std::optional<int64_t> released_ms;
  std::optional<std::string> remote_entry;
  std::optional<orvel_source::SendFailure> failure;
  std::optional<std::string> conversation;
  drafts::Enveloped draft;  // the draft it was frozen from
  std::string sender;
  int64_t id = 0;
  std::string account;
  std::string state;  // "held", "scheduled", "submitting", ...
  int64_t due_ms = 0;
  std::string mid;     // the Message-ID it was frozen with
  std::string filing;  // "none", "deciding", "pending", ...
  std::optional<std::string> check_to;
  bool reply = false;
  bool confirmed = false;
  bool operator==(const Outgoing&) const = default;
};
ORVEL_RECORD(Outgoing, waiting, progress, scheduled_ms, released_ms, remote_entry, failure,
             conversation, draft, sender, id, account, state, due_ms, mid, filing, check_to, reply,
             confirmed)

}  // namespace orvel_api::mail
