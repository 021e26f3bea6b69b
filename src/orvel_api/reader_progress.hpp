#pragma once

// News that runs alongside the engine's work rather than answering one request:
// how far an attachment's saving has come, where a draft's server copy now
// stands, and how far a send check has come. Plain values, broadcast to every
// listener and only ever written as JSON.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe/enum.hpp>

#include "orvel_core/json/describe.hpp"
#include "orvel_mail/draft.hpp"

namespace orvel_api::reader {

// The stage of an attachment transfer; in JSON and debug text its name.
enum class TransferStage : uint8_t { Fetching, Cached, Done, Failed };
BOOST_DESCRIBE_ENUM(TransferStage, Fetching, Cached, Done, Failed)

struct TransferProgress {
  uint64_t request = 0;  // the request the transfer will answer
  uint64_t received = 0;  // bytes received and written so far
  std::optional<uint64_t> total;  // bytes expected (may be an estimate); none only when Failed
  TransferStage stage = TransferStage::Fetching;
  bool operator==(const TransferProgress&) const = default;
};
ORVEL_RECORD(TransferProgress, request, received, total, stage)

// A draft's server copy moved.
struct DraftChange {
  std::string id;
  std::string account;
  orvel_mail::DraftServer server;
  std::optional<std::string> other;  // the other version kept, only while in conflict
  bool operator==(const DraftChange&) const = default;
};
ORVEL_RECORD(DraftChange, id, account, server, other)

struct CheckProgress {
  uint64_t request = 0;  // the request that started the send check
  std::optional<int64_t> action_id;  // the outgoing action of the test message, once it exists
  std::string state;  // "starting", "held", a submission state, "syncing", "checking", "confirmed"
  bool operator==(const CheckProgress&) const = default;
};
ORVEL_RECORD(CheckProgress, request, action_id, state)

}  // namespace orvel_api::reader
