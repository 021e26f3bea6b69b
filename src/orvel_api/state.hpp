#pragma once

// Process-wide facts every thread may need at once, without asking the owner:
// whether the profile database was found damaged and whether the disk is full.
// One set per process, shared by the engine in it.

#include <atomic>

namespace orvel_api::state {

// Found damaged and not yet repaired. Read anywhere; written only through
// note_damage and clear_damage.
extern std::atomic<bool> DAMAGED;
// The last evidence says the profile's disk has no room. Read and written
// directly by the code that finds out.
extern std::atomic<bool> DISK_FULL;

// Marks the database damaged. The first note since the last clear runs the
// registered callback on the calling thread, outside any lock; among threads
// noting at once exactly one runs it. A note made before a callback is
// registered uses up that episode's chance. Takes no lock, never allocates.
void note_damage() noexcept;

// Back to clean after a repair: DAMAGED false, and the next note runs the
// callback again. Leaves DISK_FULL and the callback as they are.
void clear_damage() noexcept;

// Registers the callback run on the first damage note; only the first call
// stores one, later calls do nothing. The callback must be safe on any thread.
void on_damage(void (*callback)()) noexcept;

// Test only: every flag and the callback as at program start.
void reset_for_tests() noexcept;

}  // namespace orvel_api::state
