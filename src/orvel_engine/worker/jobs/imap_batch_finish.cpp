// The owner's side of an IMAP write batch: its start from the account's sync
// run, and the settling of its jobs when it ends.

#include "orvel_engine/worker/worker.hpp"

namespace orvel_engine::worker {

void Worker::finish_imap_batch(Done::ImapBatch&) {}

}  // namespace orvel_engine::worker
