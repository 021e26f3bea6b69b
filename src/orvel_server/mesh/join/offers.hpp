#pragma once

// The pairing offers: this computer's offer and look windows, the offers
// found on other computers and the pairings under way. Any thread; its own
// lock.

#include <mutex>

namespace orvel_server::mesh::join {

class Offers {
 public:
  // Whether this computer's offer window is open now.
  bool offering() const {
    std::lock_guard lock(mutex_);
    return false;
  }

 private:
  mutable std::mutex mutex_;
};

}  // namespace orvel_server::mesh::join
