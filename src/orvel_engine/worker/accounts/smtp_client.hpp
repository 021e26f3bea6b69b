#pragma once

// The outgoing (SMTP) server as account set-up, the SMTP test and sending
// see it: a client that connects, signs in, reads the size limit and
// submits mail, built by a connector. The mail provider supplies the connector; tests give their
// own. Without one, a server counts as one that could not be used. Its
// public addresses come from the resolver the IMAP side uses too
// (resolver.hpp). Errors never carry the password.

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/fault.hpp"
#include "orvel_api/provider.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"
#include "orvel_source/error.hpp"
#include "orvel_store/accounts/account_keys.hpp"

namespace orvel_engine::worker {
struct ImapProviders;  // sync/remote.hpp
}

namespace orvel_engine::worker::smtp {

// What the server, or the way to it, said when the client failed.
struct SmtpError {
  std::optional<std::uint16_t> code;  // the server's reply code, when it answered
  std::string text;                   // for people
  // The client's own error, which only its connector reads (classify).
  std::any cause;
};

// How to reach and sign in to one outgoing server.
struct SmtpOptions {
  std::string host;
  std::uint16_t port = 0;
  orvel_api::provider::Tls tls = orvel_api::provider::Tls::Implicit;
  std::string user;
  // Offered with PLAIN and LOGIN; an access token with `oauth`.
  orvel_core::SecretText password;
  std::optional<std::string> test_ca;  // PEM file of an extra root
  bool fixture = false;
  bool oauth = false;
  std::optional<std::string> pinned;  // the one address to connect to
};

class SmtpClient {
 public:
  virtual ~SmtpClient() = default;
  // Connects, reads the greeting, negotiates TLS and signs in: true, false
  // when the server could not be used, or the failure.
  virtual boost::asio::awaitable<orvel_core::Result<bool, SmtpError>> test() = 0;
  // The limit the server announces with SIZE; none when it announces none.
  virtual boost::asio::awaitable<orvel_core::Result<std::optional<std::uint64_t>, SmtpError>> size_limit() = 0;
  // Asked just before the message itself goes out (SMTP's DATA): false
  // stops the submission there, with nothing handed over.
  using HandOver = std::function<boost::asio::awaitable<bool>()>;
  // Connects, secures, signs in and submits `message` (a frozen message) from
  // `from` to every address of `to`, all borrowed until it completes. Its
  // failures are the mail source's: one before `hand_over` let the message
  // go (or when it did not) is NotSent; one after it is Uncertain, never
  // NotSent.
  virtual boost::asio::awaitable<orvel_core::Result<void, orvel_source::SourceError>> submit(
      std::string_view from, const std::vector<std::string>& to, std::string_view message,
      HandOver hand_over) = 0;
};

class SmtpConnector {
 public:
  virtual ~SmtpConnector() = default;
  // Builds the client; nothing is sent yet.
  virtual orvel_core::Result<std::unique_ptr<SmtpClient>, orvel_source::SourceError> open(
      SmtpOptions options) const = 0;
  // The mail source failure that stands for a client failure.
  virtual orvel_source::SourceError classify(const SmtpError& error) const = 0;
};

// Checks, in an IMAP session of the account, the Sent mailbox an outgoing
// server is to file into: listed (else Gone), and when the program is to
// append copies, opened read-write (else Refused); otherwise examined. The
// IMAP provider supplies it; it opens the session through `providers` with
// the account's stored secret from `profile`.
using SentCheck = std::function<boost::asio::awaitable<orvel_core::Result<void, orvel_api::fault::Fault>>(
    const ImapProviders& providers, const orvel_store::imap::ImapAccount& account,
    const std::filesystem::path& profile, bool fixture, const std::string& sent, bool append)>;

}  // namespace orvel_engine::worker::smtp
