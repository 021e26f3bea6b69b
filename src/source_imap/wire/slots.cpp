#include "source_imap/wire/slots.hpp"

#include <array>

#include "orvel_text/ascii.hpp"

namespace source_imap::wire {

namespace {

// Gmail's IMAP service under its current name and its older alternate one.
constexpr std::array<std::string_view, 2> kGmailHosts = {"imap.gmail.com", "imap.googlemail.com"};
constexpr std::size_t kGmailPermits = 6;
constexpr std::size_t kPermits = 4;

}  // namespace

std::string host_key(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return orvel_text::ascii_lower(host);
}

std::string user_key(std::string_view user) { return orvel_text::ascii_lower(user); }

std::size_t slot_permits(std::string_view key) noexcept {
  for (std::string_view h : kGmailHosts) {
    if (key == h) return kGmailPermits;
  }
  return kPermits;
}

orvel_core::task::Semaphore SlotTable::semaphore(std::string_view host, std::string_view user) {
  std::pair<std::string, std::string> key{host_key(host), user_key(user)};
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    const std::size_t permits = slot_permits(key.first);
    it = entries_.emplace(std::move(key), orvel_core::task::Semaphore(permits)).first;
  }
  return it->second;
}

SlotTable& SLOTS() {
  static SlotTable table;
  return table;
}

}  // namespace source_imap::wire
