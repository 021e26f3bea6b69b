// The switches the engine steers a live client by, and the checks every call
// makes before it goes out. Flags are written first and the queue woken
// second, so every woken admission sees the new value.

#include "source_gmail/http/api.hpp"

namespace source_gmail::http {

Result<void> Api::live() const {
  if (retired.load()) return orvel_core::Err(SourceError::InvalidCheckpoint{});
  return {};
}

void Api::retire() {
  retired.store(true);
  wake();
}

void Api::promote(const Lane& lane) {
  lane.set_rank(0);
  wake();
}

std::optional<std::string_view> Api::refusal() const { return *refusal_reason.lock(); }

Result<void> Api::writable() const {
  if (!write_scope.load() || !writes.load()) return orvel_core::Err(SourceError::Unsupported{});
  return {};
}

void Api::disable_writes() {
  writes.store(false);
  wake();
}

void Api::forget_catalog() { catalog.lock()->reset(); }

void Api::restore_budget(std::chrono::nanoseconds remaining, std::uint32_t units,
                         std::optional<std::chrono::nanoseconds> pace_lead) {
  budget.lock()->restore(remaining, units, pace_lead, Clock::now());
}

}  // namespace source_gmail::http
