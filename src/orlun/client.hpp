#pragma once

// The entry point of the tunnel client: the service's API client and the
// tunnel files of one root, and the road that provisions a profile's tunnel
// (create it at the service, make the key and request, bind the request,
// wait for the certificate, keep the files pending and then complete). The
// road may be dropped at any suspension point and simply run again: it
// resumes from "pending.json" without creating a second tunnel. The client
// holds no other state; every operation reads the files and the service
// anew, and two roads for one profile at once are not coordinated.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orlun/api.hpp"
#include "orlun/error.hpp"
#include "orlun/identity.hpp"
#include "orlun/protocol/routes.hpp"
#include "orlun/storage.hpp"
#include "orlun/tunnel/tunnel.hpp"
#include "orvel_core/result.hpp"

namespace orlun::client {

template <class T>
using Result = orvel_core::Result<T, error::Error>;

// The tunnel service's API when no other address is given.
inline constexpr std::string_view kDefaultApiUrl = "https://api.orlun.dev";

struct Options {
  std::optional<std::string> api_url;                     // absolute URL; else kDefaultApiUrl
  std::optional<std::filesystem::path> data_dir;          // else the default tunnel root
  std::optional<std::filesystem::path> ca_certificates;   // else the trust's own rules
};

class Client {
 public:
  static Client make(Options options);
  // With every option unset: the form the program uses.
  static Client make_default() { return make(Options{}); }

  const api::Api& api() const { return api_; }
  const storage::Storage& storage() const { return storage_; }

  // The saved complete identity, without touching the network.
  Result<std::optional<identity::Identity>> get(std::string_view profile) const;

  // Starts the running tunnel of a profile whose identity is complete, with
  // the routes given, on the runtime the calling coroutine runs on; its
  // renewed certificates are saved to this client's files. Nothing saved
  // (a pending identity counts as nothing) is Error::Other "profile '...'
  // has no tunnel"; a tunnel that cannot start gives the start's error.
  boost::asio::awaitable<Result<tunnel::Tunnel>> connect(std::string profile,
                                                         protocol::routes::RouteMap routes) const;

  // The identity to use: a saved one checked with the service (a newer
  // certificate saved; a transient failure while the saved certificate is
  // valid falls back to it with a warning), else a new tunnel provisioned.
  boost::asio::awaitable<Result<identity::Identity>> ensure(std::string profile) const;

  // The road's stages. `create` fails when a complete identity is saved,
  // resumes a pending one, else creates a tunnel. `provision` makes a new
  // key and request for a tunnel and keeps them pending. `complete` binds
  // the request, polls every 2 seconds without end until the certificate is
  // ready or failed, and saves the complete identity.
  boost::asio::awaitable<Result<identity::Identity>> create(std::string profile) const;
  boost::asio::awaitable<Result<identity::Identity>> provision(std::string profile, std::string id,
                                                               std::string hostname, std::string token) const;
  boost::asio::awaitable<Result<identity::Identity>> complete(std::string profile,
                                                              identity::PendingIdentity pending) const;

 private:
  Client(api::Api api, storage::Storage storage) : api_(std::move(api)), storage_(std::move(storage)) {}

  api::Api api_;
  storage::Storage storage_;
};

// An instant read from a certificate expiry text: whole seconds since the
// Unix epoch and the nanoseconds beyond them.
struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  auto operator<=>(const Instant&) const = default;
};

// The lenient RFC 3339 reading of an expiry in UTC: "YYYY-MM-DD", "T" or a
// blank, "hh:mm:ss", an optional fraction (digits past the ninth ignored),
// then "Z", "+00:00" or nothing. Year 1970 on, a day that exists, second 60
// read as 59. Anything else does not read.
std::optional<Instant> read_expiry(std::string_view text);
Instant instant_of(std::chrono::system_clock::time_point t);

// Whether the expiry lies at or before `now` (true when it does not read).
bool expired(std::string_view expiry, std::chrono::system_clock::time_point now);
bool expired(std::string_view expiry);

}  // namespace orlun::client
