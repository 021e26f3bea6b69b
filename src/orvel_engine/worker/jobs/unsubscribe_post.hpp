#pragma once

// The one-click unsubscribe request: one HTTPS POST of the form body
// "List-Unsubscribe=One-Click" over a client made for this request alone and
// dropped after it. It connects only to the addresses it is given (those the
// one-click gate vetted), never to a fresh lookup of the name; it follows no
// redirect, retries nothing and uses no proxy. Beast stays in the .cpp.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "orvel_core/result.hpp"
#include "orvel_source/error.hpp"

namespace orvel_engine::worker::unsubscribe {

struct PostTarget {
  std::string host;    // the name the certificate must carry, and the Host header
  std::uint16_t port = 443;
  std::string target;  // the path and query sent
  std::vector<boost::asio::ip::address> addresses;  // tried in order
};

struct PostLimits {
  std::chrono::steady_clock::duration connect = std::chrono::seconds(12);
  std::chrono::steady_clock::duration whole = std::chrono::seconds(30);
  // Certificates (PEM) trusted besides the system's; only tests set them.
  std::string extra_ca;
};

// The HTTP status of the answer, whatever it is; its body is never read.
// No answer at all is a SourceError: Tls for a failure of the TLS layer (or
// a trust store that cannot be loaded), NotSent when no connection could be
// made, Offline for anything else (a time limit, a broken answer).
boost::asio::awaitable<orvel_core::Result<std::uint16_t, orvel_source::SourceError>> post_one_click(
    PostTarget target, PostLimits limits);

}  // namespace orvel_engine::worker::unsubscribe
