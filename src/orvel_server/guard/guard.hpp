#pragma once

// The request guard: for whom a request is addressed (a Host), who is asking
// (a Principal, or why not), and later whether an admitted principal still
// stands. One guard per service run, shared read-only by every handler;
// everything that can change (passwords, devices, allowed hosts, the tunnel,
// the mesh) is read from its owner at each decision.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/result.hpp"
#include "orvel_core/task/watch.hpp"
#include "orvel_server/guard/authority.hpp"
#include "orvel_server/guard/principal.hpp"
#include "orvel_server/io_error.hpp"
#include "orvel_server/tunnel/remote.hpp"

namespace orvel_server::auth {
class Auth;
}
namespace orvel_server::mesh {
class Core;
}
namespace orvel_server::http {
class Headers;
}

namespace orvel_server::guard {

// The listener a connection came through.
enum class Door : std::size_t { Loopback = 0, Tunnel = 1, Mesh = 2 };

enum class Denial : std::uint8_t { Refused = 0, WrongPassword = 1, CrossSite = 2 };

inline constexpr std::size_t kCredentialLimit = 8192;
inline constexpr int kWaitPermits = 32;

// A principal with the password generation read before it was decided.
struct Admitted {
  Principal principal;
  std::uint64_t generation = 0;
};

class Guard {
 public:
  // Fails only when the random source does, with "no random source".
  static orvel_core::Result<std::shared_ptr<Guard>, IoError> make(std::shared_ptr<auth::Auth> auth,
                                                                 std::string secret, std::uint16_t port,
                                                                 orvel_core::task::WatchReceiver<tunnel::Status> tunnel);
  // This guard, also recognising mesh members and mesh listen addresses.
  std::shared_ptr<Guard> with_mesh(std::shared_ptr<mesh::Core> mesh) const;

  // For whom a request is addressed; none when its Host data is not ours.
  // `target_authority` is the authority of an absolute request target.
  std::optional<Host> host(Door door, const http::Headers& headers, std::string_view target_authority) const;

  // Who asks; `strict` demands the origin check for GET and HEAD too.
  std::variant<Principal, Denial> who(std::string_view method, const http::Headers& headers, const Host& host,
                                      bool strict) const;
  // `who`, with the generation read before it, after the back-off of a
  // wrong password.
  boost::asio::awaitable<std::variant<Admitted, Denial>> principal(std::string method, const http::Headers& headers,
                                                                   Host host, bool strict) const;
  // Counts a wrong password and waits out its delay while a permit is free.
  boost::asio::awaitable<void> serve_wait() const;

  bool secure(const Host& host, const http::Headers& headers) const;
  bool credential_transport(const Host& host, const http::Headers& headers) const;
  bool origin_ok(const http::Headers& headers, const Host& host, bool secure) const;
  bool answers(const Host& host) const;
  bool stands(const Standing& standing) const;

  const std::shared_ptr<auth::Auth>& auth() const { return auth_; }

  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  struct Gate {
    std::atomic<int> free{kWaitPermits};
  };
  Guard(std::shared_ptr<auth::Auth> auth, std::string tag, std::string key, std::uint16_t port,
        orvel_core::task::WatchReceiver<tunnel::Status> tunnel, std::shared_ptr<Gate> gate,
        std::shared_ptr<mesh::Core> mesh);
  std::optional<std::string> tunnel_host() const;

  std::shared_ptr<auth::Auth> auth_;
  std::string tag_;  // HMAC of the secret under key_: the secret itself is not kept
  std::string key_;
  std::uint16_t port_;
  orvel_core::task::WatchReceiver<tunnel::Status> tunnel_;
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<mesh::Core> mesh_;
};

// Whether the request says it came through a proxy.
bool forwarded(const http::Headers& headers);
// Whether the client asks for an HTML page.
bool wants_html(const http::Headers& headers);
// The session cookie's name for a host.
inline std::string cookie_name(const Host& host, bool secure) { return cookie_name(host.text, secure); }

}  // namespace orvel_server::guard
