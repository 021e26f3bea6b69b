#pragma once

// An account's IMAP settings as the engine builds them, and the loopback
// test the settings' test-only choices hinge on.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace source_imap {

struct Config {
  std::string account;  // the account's id; the connection does not read it
  std::string host;     // as written; also the TLS server name
  std::string user;
  // Addresses with their ports, tried in order instead of resolving `host`
  // on `port`; empty: resolve.
  std::vector<boost::asio::ip::tcp::endpoint> pinned;
  // A PEM file whose first certificate is the only trust anchor; honoured
  // only on a test profile for a loopback host.
  std::optional<std::filesystem::path> test_ca;
  uint16_t port = 993;
  bool starttls = false;      // set: plain TCP upgraded with STARTTLS; clear: TLS from the first byte
  bool test_profile = false;  // the account belongs to a test profile
  bool oauth = false;         // set: XOAUTH2 with an access token; clear: LOGIN with a password
};

// True for "localhost" in any ASCII letter case, an IPv4 address whose first
// byte is 127 and the IPv6 address ::1. No name is resolved.
bool loopback(std::string_view host) noexcept;

}  // namespace source_imap
