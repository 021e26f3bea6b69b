#include "orvel_api/state.hpp"

namespace orvel_api::state {

constinit std::atomic<bool> DAMAGED{false};
constinit std::atomic<bool> DISK_FULL{false};

namespace {

// The callback has had its chance since the last clear.
constinit std::atomic<bool> DAMAGE_NOTED{false};
// Set once: a null pointer is the empty cell.
constinit std::atomic<void (*)()> ON_DAMAGE{nullptr};

}  // namespace

void note_damage() noexcept {
  DAMAGED.store(true);
  if (!DAMAGE_NOTED.exchange(true)) {
    if (auto callback = ON_DAMAGE.load(std::memory_order_acquire)) callback();
  }
}

void clear_damage() noexcept {
  DAMAGED.store(false);
  DAMAGE_NOTED.store(false);
}

void on_damage(void (*callback)()) noexcept {
  void (*empty)() = nullptr;
  ON_DAMAGE.compare_exchange_strong(empty, callback, std::memory_order_acq_rel,
                                    std::memory_order_acquire);
}

void reset_for_tests() noexcept {
  DAMAGED.store(false);
  DISK_FULL.store(false);
  DAMAGE_NOTED.store(false);
  ON_DAMAGE.store(nullptr);
}

}  // namespace orvel_api::state
