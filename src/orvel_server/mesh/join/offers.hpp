#pragma once

// The pairing offers: this computer's offer and look windows, the offers
// found on other computers and the pairings under way. Any thread; its own
// lock.

#include <mutex>
#include <string_view>

namespace orvel_server::mesh::join {

class Offers {
 public:
  // Whether this computer's offer window is open now.
  bool offering() const {
    std::lock_guard lock(mutex_);
    return false;
  }
  // Whether an invitation code came through a pairing this computer's person
  // has not confirmed.
  bool unconfirmed(std::string_view) {
    std::lock_guard lock(mutex_);
    return false;
  }

 private:
  mutable std::mutex mutex_;
};

}  // namespace orvel_server::mesh::join
