// Reading ahead: warming an account's bodies and continuing the open
// conversation's bodies. Both come with body warming and the reader's eager
// reads; until then there is nothing to read ahead and both succeed.

#include "orvel_engine/worker/worker.hpp"

namespace orvel_engine::worker {

orvel_core::Result<void, Fault> Worker::warm(const std::string& account) {
  (void)account;
  return {};
}

orvel_core::Result<void, Fault> Worker::advance_open(const orvel_api::list::Key& key) {
  (void)key;
  return {};
}

}  // namespace orvel_engine::worker
