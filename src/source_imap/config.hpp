#pragma once

// An account's IMAP settings as the engine builds them, and the loopback
// rule that decides which hosts a test profile may reach.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace source_imap {

struct Config {
  std::string account;
  std::string host;
  std::string user;
  std::vector<boost::asio::ip::tcp::endpoint> pinned;  // empty: resolve the host
  std::optional<std::filesystem::path> test_ca;        // PEM file of a test server's authority
  std::uint16_t port = 0;
  bool starttls = false;      // plain connection upgraded with STARTTLS; else TLS from the first byte
  bool fixture = false;       // the account belongs to a test profile
  bool oauth = false;         // XOAUTH2 with an access token; else LOGIN with a password
  bool fixture_file = false;
};

// "localhost" in any ASCII letter case, an IPv4 address whose first octet is
// 127, or ::1. No name is resolved.
bool loopback(std::string_view host) noexcept;

}  // namespace source_imap
