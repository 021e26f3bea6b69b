#include "orlun/tunnel/renewal.hpp"

#include <variant>

#include "orlun/client.hpp"
#include "orlun/diag.hpp"
#include "orvel_core/task/select.hpp"

namespace orlun::tunnel {

namespace pa = protocol::api;
namespace task = orvel_core::task;

std::chrono::seconds renewal_wait(std::string_view expiry, std::chrono::system_clock::time_point now) {
  const auto at = client::read_expiry(expiry);
  if (!at) return kShortWait;
  const client::Instant from = client::instant_of(now);
  if (*at <= from) return kShortWait;
  // Whole seconds ahead; a part second does not count.
  std::int64_t ahead = at->seconds - from.seconds;
  if (at->nanos < from.nanos) --ahead;
  return ahead > kRenewalWindow.count() - 1 ? kLongWait : kShortWait;
}

boost::asio::awaitable<void> refresh_certificate(api::Api api, identity::Identity identity, RenewalStorage storage,
                                                 std::shared_ptr<AcceptorSlot> acceptor,
                                                 task::WatchReceiver<bool> stop, EventSender events) {
  bool first = true;
  for (;;) {
    if (!first) {
      const task::Clock::duration wait = renewal_wait(identity.certificate_expiry, std::chrono::system_clock::now());
      auto timer = task::sleep_for(wait);
      auto change = task::changed(stop);
      auto woke = co_await task::select(std::move(timer), std::move(change));
      // A new stop value or a stop sender gone alike end the task.
      if (woke.index() == 1) co_return;
    }
    first = false;

    auto info = co_await api.certificate(identity.id, identity.token);
    if (!info) continue;
    const auto* ready = std::get_if<pa::CertificateState::Ready>(&info->state.v);
    if (!ready || ready->certificate == identity.certificate) continue;

    identity::Identity candidate = identity;
    candidate.certificate = ready->certificate;
    candidate.chain = ready->chain;
    candidate.certificate_expiry = ready->expiry;

    auto next = tunnel::acceptor(candidate);
    if (!next) {
      diag::event(diag::Level::Warning, "ignoring renewed certificate that does not match the key",
                  {{"error", next.error().text()}});
      continue;
    }
    acceptor->replace(std::move(*next));
    if (storage) {
      if (auto saved = storage->first.save(storage->second, candidate); !saved)
        diag::event(diag::Level::Warning, "failed to save renewed certificate", {{"error", saved.error().text()}});
    }
    identity = std::move(candidate);
    events.send(Event(Event::CertificateRenewed{identity.certificate_expiry}));
  }
}

}  // namespace orlun::tunnel
