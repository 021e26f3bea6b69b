#pragma once

// The client of the tunnel service's HTTP API: creating a tunnel, binding a
// certificate request to it, fetching its certificate, and the address of
// its bridge. Every call tries again by itself after a transient failure, at
// most 7 requests in all, waiting a randomised, capped back-off or the
// service's Retry-After; an unsuccessful answer becomes `Error::Api` with the
// service's error tag and message. Immutable after it is built and shared
// read-only by everything that talks to the service; it must not outlive the
// runtime its calls run on.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orlun/error.hpp"
#include "orlun/http.hpp"
#include "orlun/http_proxy.hpp"
#include "orlun/protocol/api.hpp"
#include "orlun/tls.hpp"
#include "orvel_core/result.hpp"

namespace orlun::api {

using error::Error;
template <class T>
using Result = orvel_core::Result<T, Error>;

// The value of the user-agent header of every request to the service.
inline constexpr std::string_view kUserAgent = "orlun/0.7.0";

class Api {
 public:
  // `base` is an absolute http or https URL; only its scheme, host and port count.
  static Api with_trust(std::string base, tls::Trust trust);

  const tls::Trust& trust() const { return trust_; }
  const std::string& base() const { return base_; }
  const http::Client& http() const { return http_; }
  const http_proxy::Proxies& proxies() const { return proxies_; }

  // The bridge's WebSocket address: wss for an https base, else ws.
  std::string connect_url(std::string_view tunnel_id) const;

  // A request for `path` (beginning with "/") at the base's host, with the
  // user agent and, when given, the tunnel token as a bearer.
  http::Request request(http::Method method, std::string_view path, std::optional<std::string_view> token) const;

  // Sends the request `build` makes, a fresh one for every attempt, trying
  // again as the retry rules say; the successful answer (2xx).
  boost::asio::awaitable<Result<http::Response>> send(std::function<http::Request()> build, bool non_idempotent) const;

  boost::asio::awaitable<Result<protocol::api::CreateTunnelResponse>> create() const;
  boost::asio::awaitable<Result<protocol::api::CertificateInfo>> bind_certificate(std::string tunnel_id,
                                                                                  std::string token,
                                                                                  std::string csr) const;
  boost::asio::awaitable<Result<protocol::api::CertificateInfo>> certificate(std::string tunnel_id,
                                                                             std::string token) const;

 private:
  Api(std::string base, tls::Trust trust, http_proxy::Proxies proxies);

  tls::Trust trust_;
  std::string base_;
  http::Client http_;
  http_proxy::Proxies proxies_;
  std::string origin_;  // the base's scheme, host and port
  bool secure_ = false;
};

// An unsuccessful answer as `Error::Api`: the service's error body, or the
// status message of its text.
boost::asio::awaitable<Error> error_response(http::Response response);

// "/api/tunnel/{id}{suffix}", nothing escaped.
std::string tunnel_path(std::string_view tunnel_id, std::string_view suffix);

// Whether a failure of the HTTP client is worth trying again: a call that
// must not run twice only when its connection never came about.
bool retryable_error(const error::HttpFailure& failure, bool non_idempotent);

}  // namespace orlun::api
