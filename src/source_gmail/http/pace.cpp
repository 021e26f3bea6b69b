#include "source_gmail/http/pace.hpp"

#include <algorithm>
#include <optional>

#include "orvel_core/task/select.hpp"
#include "source_gmail/http/admission.hpp"

namespace source_gmail::http {

Gate::Instant Gate::reserve(std::uint32_t units, std::uint32_t rate, Instant now) {
  const Instant start = std::max(now, next_);
  const std::uint64_t micros = rate == 0 ? 0 : std::uint64_t{units} * 1'000'000 / rate;
  next_ = start + std::chrono::microseconds(micros);
  return start;
}

Gate& PROJECT() {
  static Gate gate;
  return gate;
}

boost::asio::awaitable<void> slot(Gate& gate, std::uint32_t units, std::uint32_t rate) {
  Gate::Instant start;
  {
    auto permit = co_await gate.lock().acquire();
    // The gate lives as long as the process, so it is never closed; a closed
    // one would only mean nobody spaces the calls any more.
    start = gate.reserve(units, rate, std::chrono::steady_clock::now());
  }
  Locals values = co_await locals();
  std::optional<orvel_source::download::Waiting> counted;
  if (values.history) counted.emplace(values.history->waiting(orvel_source::download::WaitReason::Budget));
  co_await orvel_core::task::wait_on(orvel_core::task::sleep_until(start));
}

}  // namespace source_gmail::http
