#include "orlun/tunnel/status.hpp"

namespace orlun::tunnel {

Status Status::initial(std::string hostname, protocol::routes::RouteMap routes) {
  Status s;
  s.hostname = std::move(hostname);
  s.routes = std::move(routes);
  return s;
}

bool OutcomeSender::settle(Outcome outcome) {
  if (outcome.pending()) return false;
  return tx_.send_if_modified([&](Outcome& now) {
    if (!now.pending()) return false;
    now = std::move(outcome);
    return true;
  });
}

std::pair<StatusSender, StatusReceiver> status_watch(Status initial) {
  auto [tx, rx] = orvel_core::task::watch(std::move(initial));
  return {StatusSender(std::move(tx)), std::move(rx)};
}

std::pair<OutcomeSender, OutcomeReceiver> outcome_watch() {
  auto [tx, rx] = orvel_core::task::watch(Outcome{});
  return {OutcomeSender(std::move(tx)), std::move(rx)};
}

EventSender event_broadcast() {
  // The first receiver goes at once: nobody listens until someone subscribes.
  auto [tx, rx] = orvel_core::task::broadcast<Event>(kEventCapacity);
  return std::move(tx);
}

error::Error copy_fatal(const error::Error& e) {
  if (const auto* attach = std::get_if<error::Error::Attach>(&e.v()))
    return error::Error::Attach{attach->reason};
  if (const auto* other = std::get_if<error::Error::Other>(&e.v()))
    return error::Error::Other{other->text};
  return error::Error::Bridge{e.text()};
}

Outcome failed(const error::Error& e) {
  return Outcome{Outcome::Failed{std::make_shared<const error::Error>(copy_fatal(e))}};
}

}  // namespace orlun::tunnel
