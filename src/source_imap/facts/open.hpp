#pragma once

// A signed-in connection for the probe: TCP, the greeting, STARTTLS when the
// account asks for it, TLS verified against the host name as written, then
// LOGIN or AUTHENTICATE XOAUTH2. Never retried; every failure is a fixed
// message for the probe's report.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel_core/result.hpp"
#include "source_imap/config.hpp"
#include "source_imap/facts/conn.hpp"

namespace source_imap::facts {

inline constexpr Message kConnectTimedOut = "connect timed out";
inline constexpr Message kConnectFailed = "connect failed";
inline constexpr Message kNoGreeting = "no greeting in 30 s";
inline constexpr Message kNoStarttls = "STARTTLS not advertised";
inline constexpr Message kStarttlsRefused = "STARTTLS refused";
inline constexpr Message kDataAfterStarttls = "data after STARTTLS";
inline constexpr Message kTlsSetupFailed = "TLS setup failed";
inline constexpr Message kTestCaMisplaced =
    "a test CA is for a test profile's loopback server only";
inline constexpr Message kTestCaUnreadable = "test CA unreadable";
inline constexpr Message kHostUnusable = "host name unusable for TLS";
inline constexpr Message kTlsTimedOut = "TLS timed out";
inline constexpr Message kTlsFailed = "TLS failed";

struct Opened {
  Conn conn;  // over TLS; its tags start at F1
  std::string greeting;
  std::optional<std::string>
      before_starttls;  // capabilities on the plain connection, STARTTLS mode only
};

boost::asio::awaitable<orvel_core::Result<Opened, Message>> open(const Config& config,
                                                                 const Limits& limits = {});

// The outcome of a sign-in.
struct Answered {
  Resp resp;  // its status may be a refusal
};
struct LoginDisabled {};  // a password account on a server with LOGINDISABLED; nothing was sent
struct Failed {
  Message message;  // the command did not complete
};
using SignIn = std::variant<Answered, LoginDisabled, Failed>;

// `capabilities` are those read on the TLS connection. `secret` is the
// password, or the access token for an OAuth account.
boost::asio::awaitable<SignIn> sign_in(Conn& conn, const Config& config, std::string_view secret,
                                       const std::vector<std::string>& capabilities);

// The XOAUTH2 initial response, base64. Holds the token: the caller wipes it.
std::string xoauth2_response(std::string_view user, std::string_view token);

}  // namespace source_imap::facts
