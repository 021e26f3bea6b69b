// Reading ahead: continuing the open conversation's bodies. It comes with the
// reader's eager reads; until then there is nothing to read ahead.

#include "orvel_engine/worker/worker.hpp"

namespace orvel_engine::worker {

orvel_core::Result<void, Fault> Worker::advance_open(const orvel_api::list::Key& key) {
  (void)key;
  return {};
}

}  // namespace orvel_engine::worker
