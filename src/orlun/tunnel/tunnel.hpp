#pragma once

// A running tunnel: the handle its owner keeps (`Tunnel`) and the run loop
// of its supervisor task, which runs one bridge session after another,
// attaching again after a randomised back-off when a session is lost, at
// once when the set of route names changed, and never after a fatal error.
// The handle holds the route table and the stop flag; dropping it stops
// the supervisor and the certificate renewal, which end by themselves at
// their next wait. What the tunnel does is read through the status and
// outcome watches and the event broadcast.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "orlun/api.hpp"
#include "orlun/error.hpp"
#include "orlun/identity.hpp"
#include "orlun/protocol/routes.hpp"
#include "orlun/tunnel/renewal.hpp"
#include "orlun/tunnel/status.hpp"
#include "orvel_core/result.hpp"

namespace orlun::tunnel {

// The back-off before reattaching after `attempt` lost sessions: a whole
// number of milliseconds drawn uniformly from [cap / 2, cap], where cap is
// 250 ms doubled `attempt` times (at most 16), and at most 30 seconds.
std::chrono::milliseconds backoff(std::uint32_t attempt);

class Tunnel {
 public:
  // Checks the routes in name order (the first bad one is an Error::Other
  // with its text), builds the acceptor (a KeyMaterial error when the
  // identity's key and certificate do not make one), then starts the
  // certificate renewal, detached, and the supervisor, both as tasks on
  // `runtime`. Synchronous; nothing is started when it fails.
  static orvel_core::Result<Tunnel, error::Error> start(boost::asio::any_io_executor runtime,
                                                        api::Api api, identity::Identity identity,
                                                        protocol::routes::RouteMap routes,
                                                        RenewalStorage storage);
  Tunnel(Tunnel&&) noexcept;
  Tunnel& operator=(Tunnel&&) noexcept;
  // Sets the stop flag; the tasks end by themselves shortly after.
  ~Tunnel();

  // New receivers of the status and the outcome. Not on a moved-from handle.
  StatusReceiver status() const;
  OutcomeReceiver outcome() const;
  // A new subscription to the events sent from now on.
  EventReceiver events() const;

  // The supervisor task's end: success after a stop, the fatal error after a
  // fatal end, an Error::Bridge when the task failed or was cancelled. The
  // first call takes the task, even when what it gives is never awaited;
  // every later call gives success at once.
  boost::asio::awaitable<orvel_core::Result<void, error::Error>> wait();

 private:
  struct State;
  explicit Tunnel(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orlun::tunnel
