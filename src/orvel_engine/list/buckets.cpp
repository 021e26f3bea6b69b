#include "orvel_engine/list/buckets.hpp"

#include <algorithm>
#include <utility>

#include "orvel_core/list_bucket.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/projection/read_model.hpp"

namespace orvel_engine::list {

namespace {

constexpr std::int64_t kBucketDay = 86400000;

std::int64_t rem_day(std::int64_t v) { return ((v % kBucketDay) + kBucketDay) % kBucketDay; }

}  // namespace

std::int64_t tally_day(const Days& days, std::int32_t offset_s, std::int64_t instant) {
  const std::int64_t align =
      days.empty() ? std::int64_t{offset_s} * 1000 : rem_day(-days.begin()->first);
  return instant - rem_day(instant + align);
}

orvel_core::Result<std::vector<Bucket>, Fault> buckets(
    orvel_store::Store& store, const orvel_store::projection::ListScope& scope,
    const std::optional<std::vector<Facet>>& filter, const orvel_core::time::LocalClock& clock,
    const Days& days) {
  using orvel_core::list::date_heading;
  // Conversations listed in [from, to); a count is all that is needed, so the
  // cards themselves are not read.
  auto count_in = [&](std::int64_t from, std::int64_t to) -> orvel_core::Result<std::uint64_t, Fault> {
    auto n = store.read_model().segment_newer(scope, filter, std::pair{from, to}, from, false);
    if (!n) return orvel_core::Err(orvel_store::to_fault(n.error()));
    return static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
  };

  std::vector<Bucket> out;
  std::optional<std::pair<std::int64_t, std::int64_t>> newer;  // (d, S) of the previous day
  for (auto it = days.rbegin(); it != days.rend(); ++it) {
    const std::int64_t d = it->first;
    const std::uint64_t total = it->second.total;
    const std::int64_t end = d + kBucketDay;
    const std::int64_t noon = d + kBucketDay / 2;
    const std::int64_t next = newer && newer->first == end ? newer->second
                                                           : clock.start_of_day(d + 129600000);
    const std::int64_t start = clock.start_of_day(noon);
    const std::string label = date_heading(clock, noon);
    std::uint64_t remaining = total;

    std::optional<Bucket> late;
    if (next < end && remaining != 0) {
      std::string heading = date_heading(clock, next);
      if (heading != label) {
        ORVEL_TRY_ASSIGN(auto n, count_in(next, end));
        const std::uint64_t moved = std::min(remaining, n);
        remaining -= moved;
        late = Bucket{std::move(heading), next, end, moved};
      }
    }
    std::optional<Bucket> early;
    if (d < start && remaining != 0) {
      std::string heading = date_heading(clock, start - 1);
      if (heading != label) {
        ORVEL_TRY_ASSIGN(auto n, count_in(d, start));
        const std::uint64_t moved = std::min(remaining, n);
        remaining -= moved;
        early = Bucket{std::move(heading), d, start, moved};
      }
    }
    const std::int64_t own_start = !early && d < start ? d : start;
    const std::int64_t own_end = !late && next < end ? end : next;

    if (late && late->count != 0) out.push_back(std::move(*late));
    // A day whose total is 0 keeps its empty bucket.
    if (remaining != 0 || total == 0) out.push_back(Bucket{label, own_start, own_end, remaining});
    if (early && early->count != 0) out.push_back(std::move(*early));
    newer = std::pair{d, start};
  }

  std::vector<Bucket> merged;
  for (auto& b : out) {
    if (!merged.empty() && merged.back().label == b.label) {
      Bucket& m = merged.back();
      m.start = std::min(m.start, b.start);
      m.end = std::max(m.end, b.end);
      m.count += b.count;
    } else {
      merged.push_back(std::move(b));
    }
  }
  return merged;
}

}  // namespace orvel_engine::list
