#pragma once

// The outgoing (SMTP) server of an IMAP account: its settings, checked once
// when built, the connection test, the size limit, the sign-in answer of a
// server and the submission of one message. Every operation opens its own
// connection: TLS from the first byte, or STARTTLS required; never plain.
// Errors and debug forms never carry the secret. No mutable state: any
// number of operations may run at once.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"
#include "orvel_source/error.hpp"
#include "source_imap/smtp_reply.hpp"

namespace source_imap::smtp {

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
  // Bounds sending a message's bytes and waiting for the reply to its final
  // dot: the server may check the whole message before it answers, and a
  // sender that gives up early leaves a message that may have gone out.
  // Ten minutes, as RFC 5321 (4.5.3.2) asks of a client.
  std::chrono::milliseconds final_reply{std::chrono::minutes(10)};

  // Connects, secures, signs in and sends NOOP. Offline when the connection
  // opened but NOOP failed.
  boost::asio::awaitable<orvel_core::Result<void, orvel_source::SourceError>> test() const;
  // The same test with the client's own failure, for callers that read its
  // reply code: true, false when the connection opened but NOOP failed.
  boost::asio::awaitable<orvel_core::Result<bool, ClientError>> check() const;

  // The message size limit the server's EHLO reply announces, if any.
  boost::asio::awaitable<orvel_core::Result<std::optional<std::uint64_t>, orvel_source::SourceError>>
  size_limit() const;

  // Asked once every recipient is taken, just before DATA: the moment after
  // which the message may reach its recipients. False stops the submission
  // there, with nothing handed over.
  using HandOver = std::function<boost::asio::awaitable<bool>()>;

  // Submits `raw` (a frozen message; its Bcc field is not sent) from `from`
  // to every address of `to`. Protocol, before any connection, for an
  // address that is not bare, no recipient or a message that cannot be
  // prepared. A connection lost before DATA, or a hand-over refused, is
  // NotSent: no message goes out without DATA. A failure once DATA was sent
  // is Uncertain, never NotSent.
  boost::asio::awaitable<orvel_core::Result<void, orvel_source::SourceError>> submit(
      std::string_view from, const std::vector<std::string>& to, std::string_view raw,
      HandOver hand_over = {}) const;

  using AuthOutcome = orvel_core::Result<Reply, ClientError>;
  // Connects and secures the connection, then AUTH with XOAUTH2 alone
  // (`oauth`) or PLAIN, then LOGIN, whichever the server offers first; QUIT.
  // The outcome of AUTH as it came, or the classified failure before it.
  boost::asio::awaitable<orvel_core::Result<AuthOutcome, orvel_source::SourceError>> auth_reply(
      std::string_view user, const orvel_core::SecretText& secret, bool oauth) const;
};

// The mail source failure that stands for a client error.
orvel_source::SourceError classify(const ClientError& error);

// The mail source failure that stands for a client error of a submission:
// a refusal with a reply code says why the message was not taken.
orvel_source::SourceError submission_error(const ClientError& error);

// A bare mail address (local part, at sign, domain) that can go into MAIL
// FROM or RCPT TO as it is.
bool bare_address(std::string_view address);

// The DATA bytes of `message`: a dot doubled at the start of every line,
// a line end added when the message ends without one, then the final dot.
std::string data_bytes(std::string_view message);

}  // namespace source_imap::smtp
