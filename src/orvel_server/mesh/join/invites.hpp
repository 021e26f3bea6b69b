#pragma once

// The invitation codes this computer has issued and not yet seen used.
// Any thread; its own lock.

#include <mutex>

namespace orvel_server::mesh::join {

class Invites {
 public:
  // Whether an invitation is live now.
  bool live() const {
    std::lock_guard lock(mutex_);
    return false;
  }

 private:
  mutable std::mutex mutex_;
};

}  // namespace orvel_server::mesh::join
