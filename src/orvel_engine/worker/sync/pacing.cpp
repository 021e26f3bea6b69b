#include "orvel_engine/worker/sync/pacing.hpp"

#include <algorithm>
#include <limits>

#include "orvel_source/download.hpp"

namespace orvel_engine::worker::pacing {

using namespace std::chrono;

namespace {
constexpr seconds kLongest{3'153'600'000};
}

nanoseconds Cooldown::remaining(steady_clock::time_point now) const {
  if (!until || *until <= now) return nanoseconds::zero();
  return *until - now;
}

nanoseconds Cooldown::slow(std::optional<std::uint64_t> secs, steady_clock::time_point now) {
  nanoseconds delay = secs ? nanoseconds(seconds(std::min<std::uint64_t>(*secs, kLongest.count())))
                           : nanoseconds(orvel_source::download::retry_delay(slow_count));
  delay = std::max<nanoseconds>(delay, milliseconds(100));
  delay = std::min<nanoseconds>(std::max(delay, remaining(now)), kLongest);
  until = now + delay;
  if (slow_count < std::numeric_limits<std::uint32_t>::max()) ++slow_count;
  return delay;
}

}  // namespace orvel_engine::worker::pacing
