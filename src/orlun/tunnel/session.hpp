#pragma once

// One bridge session: one attachment of a running tunnel to the tunnel
// service. It opens the bridge and attaches, then serves it until it ends:
// pings both ways and the idle check, the visitor connections the service
// announces (each carried by a channel task of `relay`), the data frames and
// "end"/"reset" routed to them, changes of the route table, and one writer
// task toward the bridge. It tells the run loop how it ended and publishes
// what it does through the tunnel's status, outcome and events.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "orlun/api.hpp"
#include "orlun/error.hpp"
#include "orlun/identity.hpp"
#include "orlun/protocol/routes.hpp"
#include "orlun/tunnel/acceptor.hpp"
#include "orlun/tunnel/bridge_connection.hpp"
#include "orlun/tunnel/status.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/watch.hpp"

namespace orlun::tunnel {

// The limit on opening the bridge, sending "attach" and reading the answer.
inline constexpr std::chrono::seconds kAttachLimit{10};
// The shortest heartbeat and idle limit taken from "attached".
inline constexpr std::chrono::milliseconds kLeastHeartbeat{1000};
inline constexpr std::chrono::milliseconds kLeastIdle{5000};

// How one session ended.
struct SessionEnd {
  struct Stopped {};
  // The set of route names changed: attach again with the new one.
  struct RoutesChanged {};
  // Attaching again cannot help.
  struct Fatal {
    error::Error error;
  };
  struct Lost {
    std::string reason;
    bool attached = false;  // whether the session had reached "attached"
  };
  std::variant<Stopped, RoutesChanged, Fatal, Lost> v;
};

// An open bridge that has answered "attached".
struct AttachedBridge {
  tls::BridgeWebSocket ws;
  std::string session;
  std::chrono::milliseconds heartbeat;
  std::chrono::milliseconds idle_timeout;
};

using RouteReceiver = orvel_core::task::WatchReceiver<protocol::routes::RouteMap>;
// True asks the tunnel to stop; any change, or the sender's end, is a stop.
using StopReceiver = orvel_core::task::WatchReceiver<bool>;

// The state a running tunnel's sessions share, owned by its supervisor task.
struct Supervisor {
  api::Api api;
  std::shared_ptr<const identity::Identity> identity;
  std::shared_ptr<AcceptorSlot> acceptor;
  RouteReceiver routes;
  StopReceiver stop;
  EventSender events;
  StatusSender status;
  OutcomeSender outcome;

  // The supervisor task: session after session until a stop, which gives
  // success, or a fatal error, which it gives. It owns the state.
  static boost::asio::awaitable<orvel_core::Result<void, error::Error>> run(Supervisor self);

  // Attaches, serves the bridge and gives how the session ended. A session
  // runs once; the caller decides whether another follows.
  boost::asio::awaitable<SessionEnd> session();

  // Opens the bridge and attaches with `route_names`; the caller bounds it.
  boost::asio::awaitable<orvel_core::Result<AttachedBridge, error::Error>> attach(
      std::vector<std::string> route_names);

  // Sends one event; having no listener is not a failure.
  void emit(Event event);
};

}  // namespace orlun::tunnel
