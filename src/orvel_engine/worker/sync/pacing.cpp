#include "orvel_engine/worker/sync/pacing.hpp"

#include <algorithm>
#include <limits>

#include "orvel_core/task/select.hpp"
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

steady_clock::time_point Link::take(nanoseconds d, steady_clock::time_point now) {
  auto slot = next_free_.lock();
  const auto until = std::max(now, slot->value_or(now)) + d;
  *slot = until;
  return until;
}

namespace {
nanoseconds budget_share(std::uint64_t bytes, std::uint64_t rate) {
  return duration_cast<nanoseconds>(duration<double>(static_cast<double>(bytes) / static_cast<double>(rate)));
}
}  // namespace

Backfill::Backfill(std::shared_ptr<Link> link, bool slow_account)
    : link_(std::move(link)),
      progress_(std::make_shared<orvel_source::download::Progress>()),
      rate_(slow_account ? kSlowRate : kRate) {
  progress_->stage("connect", std::nullopt);
}

steady_clock::time_point Backfill::reserve(std::uint64_t bytes, steady_clock::time_point now) {
  const std::uint64_t rate = slow(now) ? rate_ >> 1 : rate_;
  return link_->take(budget_share(bytes, rate), now);
}

void Backfill::charge(std::uint64_t bytes, steady_clock::time_point now) { link_->take(budget_share(bytes, rate_), now); }

boost::asio::awaitable<void> Backfill::wait(std::uint64_t bytes) {
  using orvel_source::download::WaitReason;
  if (bytes != 0) {
    const auto until = reserve(bytes, steady_clock::now());
    auto counted = progress_->waiting(WaitReason::Budget);
    co_await orvel_core::task::wait_on(orvel_core::task::sleep_until(until));
  }
  auto hold = link_->hold_receiver();
  if (!hold.borrow()) co_return;
  auto counted = progress_->waiting(WaitReason::ForegroundWork);
  while (hold.borrow_and_update()) {
    if (!co_await hold.async_changed()) break;  // the worker is gone
  }
}

void Backfill::response(nanoseconds took, steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  fastest_ = fastest_ ? std::min(*fastest_, took) : took;
  if (took > 2 * *fastest_ + milliseconds(40)) slow_until_ = std::max(slow_until_, now + kSlowSpell);
}

}  // namespace orvel_engine::worker::pacing
