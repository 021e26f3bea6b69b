#pragma once

// The body of an IMAP account's write batch: queued mail changes of one kind
// applied with one call of the account's source. For a batch of moves, how
// each message can be found again in its destination is stored by the owner
// before anything changes on the server. Runs on the task runtime with the
// values moved into it; its one contact with the owner is the push of the
// witnesses.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/fault.hpp"
#include "orvel_api/mail_box.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/channel.hpp"
#include "orvel_engine/worker/mail/settlement.hpp"
#include "orvel_engine/worker/push.hpp"
#include "orvel_engine/worker/sync/remote.hpp"
#include "orvel_source/writes.hpp"

namespace orvel_engine::worker {

struct ImapBatch {
  std::vector<orvel_api::mail::Job> jobs;  // in claim order
  orvel_source::BoundOperation operation;  // the first job's change over every job's target
  Remote remote;
  std::filesystem::path profile;
  std::shared_ptr<SourceOpener> opener;
  orvel_core::task::Sender<Push> push;
  bool undo = false;  // the first job undoes an earlier one
};

// Moves of an IMAP account left in doubt, each with the witness taken
// before it was sent, to be looked for together at their destinations.
struct ImapRecovery {
  std::vector<orvel_api::mail::Job> jobs;  // each with its witness
  Remote remote;
  std::filesystem::path profile;
  std::shared_ptr<SourceOpener> opener;
};

// Where one job's message is now, or the fault that kept it from being told.
using RecoveredMove = orvel_core::Result<orvel_source::MoveFate, Fault>;

// Looks for every job's message at once, through one call of the source per
// destination: one answer per job, in job order, each what looking for
// that job alone answers; or the fault that stopped the whole batch.
boost::asio::awaitable<orvel_core::Result<std::vector<RecoveredMove>, Fault>> imap_recover_batch(ImapRecovery batch);

// The status word of a target's outcome; a target already as desired is a
// conflict when the batch undoes earlier changes.
std::string_view batch_status(orvel_source::Outcome outcome, bool undo) noexcept;

// Applies the batch: one status per job that got a target result, in job
// order, or the fault that stopped it before or while applying.
boost::asio::awaitable<orvel_core::Result<std::vector<BatchStatus>, Fault>> imap_write_batch(ImapBatch batch);

}  // namespace orvel_engine::worker
