#pragma once

// What the follow-up tick leaves for the later tick's next wake-up. Owner
// thread.

#include <atomic>
#include <cstdint>

namespace orvel_engine::worker::followup {

// When the follow-up tick last looked at the due follow-ups, wall clock ms;
// 0 before it ever did.
extern std::atomic<std::int64_t> LOOKED;

// A follow-up left waiting at a look is looked at again this much later.
inline constexpr std::int64_t kLookAgainMs = 60'000;

}  // namespace orvel_engine::worker::followup
