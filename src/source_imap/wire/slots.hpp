#pragma once

// The process-wide connection slots: one counting semaphore per user on a
// server, shared by every IMAP connection of the process to that account, so
// that the process never holds more connections than the server tolerates.

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "orvel_core/task/sync.hpp"

namespace source_imap::wire {

// The host as compared: trailing dots removed, ASCII lower case.
std::string host_key(std::string_view host);
// The user as compared: ASCII lower case, nothing removed.
std::string user_key(std::string_view user);
// Permits of a new entry: Gmail's IMAP hosts take more connections per user.
std::size_t slot_permits(std::string_view host_key) noexcept;

// Entries are made on first use and live as long as the process. Any thread;
// the lock is held only for the look-up, never across a wait.
class SlotTable {
 public:
  // A handle on the semaphore of (host, user), folded as above.
  orvel_core::task::Semaphore semaphore(std::string_view host, std::string_view user);

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, orvel_core::task::Semaphore> entries_;
};

SlotTable& SLOTS();

}  // namespace source_imap::wire
