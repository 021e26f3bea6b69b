#pragma once

// A service's shared handler state for handler tests, without an engine:
// a real password file in a temporary profile, a guard, the live-stream
// registry, pairing codes and a tunnel status the test moves; and requests
// made in memory, as the connection would hand them over.

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "orvel_core/task/watch.hpp"
#include "orvel_server/auth/auth.hpp"
#include "orvel_server/connections/places.hpp"
#include "orvel_server/http/message.hpp"
#include "orvel_server/http/served.hpp"
#include "orvel_server/tunnel/remote.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::http::testing {

inline constexpr std::uint16_t kPort = 49731;
inline constexpr const char* kSecret = "the-registration-secret-of-forty-three-chrs";

struct ServedRig {
  ServedRig();

  // The remote-access task's runtime, run only where a test polls it; its
  // tunnel service is a closed loopback port. The guard's view of the
  // tunnel is moved through `tunnel` below instead.
  boost::asio::io_context remote_io;
  orvel_testing::TempDir dir;
  std::shared_ptr<Served> served;
  std::shared_ptr<connections::Places> places;
  std::optional<orvel_core::task::WatchSender<tunnel::Status>> tunnel;  // moves the guard's view of the tunnel

  // A request to the loopback address as its connection hands it over, with
  // the outer layer's arrival added (Host: 127.0.0.1:49731 unless given).
  Request request(std::string method, std::string target,
                  std::initializer_list<std::pair<const char*, std::string>> headers = {},
                  std::string body = {}) const;
  // The same with the local application's secret presented.
  Request local(std::string method, std::string target,
                std::initializer_list<std::pair<const char*, std::string>> headers = {},
                std::string body = {}) const;
  // The service password as HTTP Basic credentials.
  std::string password_header() const;

  // A new device record and its session, as a sign-in (`by` none, `password`
  // true) or a pairing through `by` would make it.
  auth::Session session(auth::SessionKind kind, std::optional<std::string> by = std::nullopt,
                        bool password = true) const;
  // The Cookie header of a loopback cookie session.
  std::string cookie(const auth::Session& session) const;
  // Makes the next writes of the password file fail: a folder stands where
  // it goes.
  void break_file() const;
};

// Runs a handler's coroutine to its end on a fresh I/O context.
Answer run(boost::asio::awaitable<Answer> handler);

}  // namespace orvel_server::http::testing
