#pragma once

// The outgoing (SMTP) server of an IMAP account: its settings, checked once
// when built, and the sign-in answer of a server. Every operation opens its
// own connection: TLS from the first byte, or STARTTLS required; never
// plain. Errors and debug forms never carry the secret.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"
#include "orvel_source/error.hpp"

namespace source_imap::smtp {

// How the SMTP client failed.
struct ClientError {
  enum class Kind : uint8_t {
    Transient,   // a 4xx reply
    Permanent,   // a 5xx reply
    Unreadable,  // a reply that is no SMTP reply
    Client,      // the client would not go on (no STARTTLS offered, no common mechanism)
    Connection,  // the connection was never opened
    Network,     // an open connection broke
    Tls,
    Shutdown,  // the server closed the connection
  };
  Kind kind = Kind::Network;
  std::optional<std::uint16_t> code;  // the reply code of a refusal
  std::string text;          // the reply's lines joined by spaces, or the client's own words
  bool certificate = false;  // the server showed no certificate, or one that was refused
};

// A positive reply.
struct Reply {
  std::uint16_t code = 0;
  std::vector<std::string> lines;
};

// The TLS client configuration, shared by every connection of one Smtp.
struct TlsConfig;

// What the operations that open a connection of their own need.
struct Probe {
  std::string address;      // where to connect: a pinned address's text, or the host
  std::string server_name;  // what the certificate must be valid for: the host
  std::shared_ptr<const TlsConfig> tls_config;
  std::uint16_t port = 0;
  bool starttls = false;
};

class Smtp {
 public:
  // Checks the settings; nothing is sent. Unsupported for an unusable host,
  // port 0, a non-loopback host of a test profile, or a test CA outside
  // one; Tls when the CA file cannot be read or the configuration built.
  static orvel_core::Result<Smtp, orvel_source::SourceError> make(
      std::string_view host, std::uint16_t port, bool starttls, std::string_view username,
      orvel_core::SecretText secret, const std::optional<std::filesystem::path>& test_ca,
      bool fixture, bool oauth, std::optional<boost::asio::ip::address> address);

  std::string username;
  orvel_core::SecretText secret;  // the password, or an access token with `oauth`
  bool oauth = false;
  Probe probe;
  // Bounds opening the connection, and each reply the client waits for.
  std::chrono::milliseconds timeout{20000};

  using AuthOutcome = orvel_core::Result<Reply, ClientError>;
  // Connects and secures the connection, then AUTH with XOAUTH2 alone
  // (`oauth`) or PLAIN, then LOGIN, whichever the server offers first; QUIT.
  // The outcome of AUTH as it came, or the classified failure before it.
  boost::asio::awaitable<orvel_core::Result<AuthOutcome, orvel_source::SourceError>> auth_reply(
      std::string_view user, const orvel_core::SecretText& secret, bool oauth) const;
};

// The mail source failure that stands for a client error.
orvel_source::SourceError classify(const ClientError& error);

}  // namespace source_imap::smtp
