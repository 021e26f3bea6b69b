#pragma once

// What a running tunnel tells the rest of the program: its state (`Status`,
// watched), its first result (`Outcome`, watched) and a stream of events for
// any number of listeners (`Event`, broadcast). One writer per watch; the
// supervisor and the renewal task both send events. Any thread reads.
// None of these carries the access token or the private key.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orlun/error.hpp"
#include "orlun/protocol/routes.hpp"
#include "orvel_core/task/broadcast.hpp"
#include "orvel_core/task/watch.hpp"

namespace orlun::tunnel {

enum class Phase : std::uint8_t {
  NoRoutes = 0,      // the route table is empty; nothing attached
  Connecting = 1,    // an attach is under way
  Attached = 2,      // the bridge answered "attached"; connections are served
  Reconnecting = 3,  // the session was lost; the back-off delay runs
  Stopped = 4,       // the supervisor has ended, by a stop or a fatal error
};

struct Status {
  // Wall clock of the last successful attach, ms since the Unix epoch (0
  // before it); unset until the first attach, never cleared.
  std::optional<std::uint64_t> connected_at_ms;
  std::string hostname;                   // the identity's; never changes
  std::optional<std::string> session;     // of the current attach only
  std::optional<std::string> last_error;  // why the last session was lost; cleared at attach
  protocol::routes::RouteMap routes;      // the table in force
  std::uint64_t connections = 0;          // live connections of the current session
  Phase phase = Phase::Connecting;
  bool operator==(const Status&) const = default;

  // Before the first attach: connecting, with the started table.
  static Status initial(std::string hostname, protocol::routes::RouteMap routes);
};

// The tunnel's first result. It leaves Pending at most once.
struct Outcome {
  struct Pending {
    bool operator==(const Pending&) const = default;
  };
  // The tunnel attached at least once.
  struct Established {
    bool operator==(const Established&) const = default;
  };
  // The copy of the fatal error that `copy_fatal` made; shared, so the
  // watched value can be copied to every reader.
  struct Failed {
    std::shared_ptr<const error::Error> error;
  };
  std::variant<Pending, Established, Failed> v;

  bool pending() const { return std::holds_alternative<Pending>(v); }
};

struct Event {
  // An attach is about to start.
  struct Connecting {
    std::uint32_t attempt = 0;
    bool operator==(const Connecting&) const = default;
  };
  struct Attached {
    std::string session;
    std::vector<std::string> routes;  // route names
    bool operator==(const Attached&) const = default;
  };
  // A session ended and another will follow.
  struct Disconnected {
    std::string reason;
    bool operator==(const Disconnected&) const = default;
  };
  // The back-off wait begins; `attempt` is already the next one.
  struct Retrying {
    std::uint32_t attempt = 0;
    std::uint64_t delay_ms = 0;
    bool operator==(const Retrying&) const = default;
  };
  // A visitor connection was accepted.
  struct Opened {
    std::uint32_t conn = 0;
    std::string route;
    std::string peer;
    bool operator==(const Opened&) const = default;
  };
  struct Closed {
    std::uint32_t conn = 0;
    std::optional<std::string> reason;  // unset: it ended cleanly
    std::string route;
    bool operator==(const Closed&) const = default;
  };
  struct CertificateRenewed {
    std::string expiry;
    bool operator==(const CertificateRenewed&) const = default;
  };
  // The supervisor ended; the fatal error's text, if any.
  struct Stopped {
    std::optional<std::string> error;
    bool operator==(const Stopped&) const = default;
  };
  using Variant = std::variant<Connecting, Attached, Disconnected, Retrying, Opened, Closed,
                               CertificateRenewed, Stopped>;
  Variant v;

  Event() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> Event(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const Event&) const = default;
};

// Events kept for a listener that falls behind; older ones are lost to it.
inline constexpr std::size_t kEventCapacity = 1024;

using StatusReceiver = orvel_core::task::WatchReceiver<Status>;
using OutcomeReceiver = orvel_core::task::WatchReceiver<Outcome>;
using EventSender = orvel_core::task::BroadcastSender<Event>;
using EventReceiver = orvel_core::task::BroadcastReceiver<Event>;

// The writing side of the watched status. Every update wakes every reader,
// even one that leaves the values as they were.
class StatusSender {
 public:
  explicit StatusSender(orvel_core::task::WatchSender<Status> tx) : tx_(std::move(tx)) {}

  // Calls change(Status&) under the watch's lock, then wakes the readers.
  template <class F>
  void update(F&& change) {
    tx_.send_if_modified([&](Status& s) {
      std::forward<F>(change)(s);
      return true;
    });
  }
  Status current() const { return tx_.borrow(); }
  StatusReceiver subscribe() const { return tx_.subscribe(); }

 private:
  orvel_core::task::WatchSender<Status> tx_;
};

// The writing side of the watched outcome.
class OutcomeSender {
 public:
  explicit OutcomeSender(orvel_core::task::WatchSender<Outcome> tx) : tx_(std::move(tx)) {}

  // Settles a pending outcome and wakes the readers; an outcome that was
  // settled already, or a Pending given here, changes nothing and wakes
  // nobody. Gives whether it changed.
  bool settle(Outcome outcome);
  Outcome current() const { return tx_.borrow(); }
  OutcomeReceiver subscribe() const { return tx_.subscribe(); }

 private:
  orvel_core::task::WatchSender<Outcome> tx_;
};

std::pair<StatusSender, StatusReceiver> status_watch(Status initial);
// Starts Pending.
std::pair<OutcomeSender, OutcomeReceiver> outcome_watch();
// The tunnel's event stream with room for kEventCapacity events. It has no
// listener yet: what is sent before the first subscribe() is dropped.
EventSender event_broadcast();

// The copy of a fatal error that a failed outcome holds: Attach and Other as
// they are, everything else as a Bridge error carrying the whole display
// text of the original.
error::Error copy_fatal(const error::Error& error);

// The outcome for a fatal error, holding its copy.
Outcome failed(const error::Error& error);

}  // namespace orlun::tunnel
