#pragma once

// The service's handle on remote access through the relay tunnel: switched on
// and off, and watched by the front door for its state. The tunnel client
// itself (provisioning, the bridge sessions forwarded to the tunnel listener)
// is not built yet: until it is, switching on reports at once that remote
// access is unavailable, and switching off goes back to off.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "orvel_core/task/watch.hpp"

namespace orvel_server::tunnel {

namespace asio = boost::asio;

struct Off {
  bool operator==(const Off&) const = default;
};
struct SettingUp {
  std::optional<std::string> detail;
  bool operator==(const SettingUp&) const = default;
};
struct Connecting {
  std::optional<std::string> detail;
  bool operator==(const Connecting&) const = default;
};
struct On {
  std::string host;  // the name the service is reached under
  bool operator==(const On&) const = default;
};
struct Failed {
  std::string text;
  bool operator==(const Failed&) const = default;
};
using Status = std::variant<Off, SettingUp, Connecting, On, Failed>;

// What switching on answers while no tunnel client is built in.
inline constexpr std::string_view kUnavailable = "Remote access isn't available in this version of Tovra.";

class Remote {
 public:
  // The handle for a tunnel that forwards to 127.0.0.1:`port`; starts off.
  static Remote make(asio::any_io_executor handle, std::uint16_t port, std::filesystem::path profile);

  void enable();
  void disable();
  // Turns the tunnel off and waits, at most `limit`, for a stopped state.
  asio::awaitable<void> stop(std::chrono::milliseconds limit);

  orvel_core::task::WatchReceiver<Status> status() const;
  Status now() const { return status().borrow(); }

 private:
  struct State;
  explicit Remote(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace orvel_server::tunnel
