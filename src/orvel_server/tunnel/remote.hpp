#pragma once

// Remote access through the relay tunnel: one task per service that turns
// the tunnel on and off as asked, provisions it the first time, keeps it
// running with a back-off when an attempt fails, and publishes one Status
// that the front door reads. The tunnel forwards visitors to the service's
// tunnel listener, 127.0.0.1 and `port`, under one route whose label is
// kept in the profile's "remote-route" file, so the public address stays
// the same across restarts. Failures reach the person only as the fixed
// sentences below, never as the error's own text.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "orlun/client.hpp"
#include "orlun/error.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/watch.hpp"

namespace orvel_server::tunnel {

namespace asio = boost::asio;

struct Off {
  bool operator==(const Off&) const = default;
};
// Being provisioned; `detail` is the sentence of the attempt before, if any.
struct SettingUp {
  std::optional<std::string> detail;
  bool operator==(const SettingUp&) const = default;
};
// Being started or reconnecting; `detail` as for SettingUp.
struct Connecting {
  std::optional<std::string> detail;
  bool operator==(const Connecting&) const = default;
};
struct On {
  std::string host;  // the public name: visitors reach "https://" + host
  bool operator==(const On&) const = default;
};
// Stopped on a failure that trying again will not cure.
struct Failed {
  std::string text;
  bool operator==(const Failed&) const = default;
};
using Status = std::variant<Off, SettingUp, Connecting, On, Failed>;

// How one attempt ended.
struct Disabled {
  bool operator==(const Disabled&) const = default;
};
struct Closed {  // every handle is gone
  bool operator==(const Closed&) const = default;
};
struct Retry {
  std::string_view text;
  bool operator==(const Retry&) const = default;
};
struct Fatal {
  std::string text;
  bool operator==(const Fatal&) const = default;
};
using Ended = std::variant<Disabled, Closed, Retry, Fatal>;

// What the person is told.
inline constexpr std::string_view kUnreachable = "The tunnel service can't be reached.";
inline constexpr std::string_view kTokenRefused = "The tunnel service rejected this computer's access token.";
inline constexpr std::string_view kCertificateNotReady = "The tunnel's certificate is not ready.";
inline constexpr std::string_view kUnreadable = "The tunnel's saved details cannot be read.";
inline constexpr std::string_view kNotIssued = "The tunnel's certificate could not be issued.";
inline constexpr std::string_view kProxy = "The network proxy cannot carry the tunnel.";
inline constexpr std::string_view kUnusable = "The tunnel's saved certificate cannot be used.";
inline constexpr std::string_view kNotSaved = "The tunnel's details can't be saved on this computer.";
inline constexpr std::string_view kAskedToWait = "The tunnel service is asking this computer to wait.";
inline constexpr std::string_view kRefused = "The tunnel service refused the request.";
inline constexpr std::string_view kSlowCertificate = "The tunnel's certificate is taking longer than usual.";
inline constexpr std::string_view kNoReconnect = "The tunnel could not reconnect.";
inline constexpr std::string_view kNoAddress = "Remote access could not make an address.";
inline constexpr std::string_view kAddressNotSaved = "Remote access could not save its address.";

// The tunnel client's profile, and the file of the route label in the
// service's profile folder.
inline constexpr std::string_view kTunnelProfile = "default";
inline constexpr std::string_view kRouteFile = "remote-route";
// The longest one attempt waits for provisioning.
inline constexpr std::chrono::seconds kProvisionLimit{300};
inline constexpr std::chrono::seconds kFirstDelay{1};
inline constexpr std::chrono::seconds kLongestDelay{30};
// How long a dropped tunnel is given to say it stopped.
inline constexpr std::chrono::seconds kStoppedWait{1};

// The sentence for a failure that trying again will not cure, if it is one.
std::optional<std::string_view> fatal(const orlun::error::Error& e);
// The sentence for any other failure.
std::string_view retry_text(const orlun::error::Error& e);
// The sentence for a tunnel that ended on `e`.
std::string_view stopped(const orlun::error::Error& e);
// An attempt's end for a failure.
Ended ended_by(const orlun::error::Error& e);
// The wait after `delay` ran out: doubled, at most kLongestDelay.
std::chrono::seconds next_delay(std::chrono::seconds delay);

// The label a "remote-route" file holds when its text is one: exactly 16
// lower-case letters and digits, nothing else.
std::optional<std::string> kept_label(std::string_view text);

// The route label kept in `profile_dir`: 16 lower-case letters and digits,
// made and saved (owner-only, whole) when the file holds anything else.
// The error is the sentence for the person.
orvel_core::Result<std::string, std::string_view> route(const std::filesystem::path& profile_dir);

class Remote {
 public:
  // Starts the task on `runtime`, off; it lives while any copy of the
  // handle does. `client` chooses the tunnel service and the tunnel files
  // (unset: the program's defaults).
  static Remote make(asio::any_io_executor runtime, std::uint16_t port, std::filesystem::path profile_dir,
                     orlun::client::Options client = {});

  // Never wait and never fail; the task takes them in order.
  void enable();
  void disable();
  // Turns remote access off and waits, at most `limit`, until the status is
  // Off or Failed or the task has ended.
  asio::awaitable<void> stop(std::chrono::milliseconds limit);

  orvel_core::task::WatchReceiver<Status> status() const;
  Status now() const { return status().borrow(); }

 private:
  struct State;
  explicit Remote(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace orvel_server::tunnel
