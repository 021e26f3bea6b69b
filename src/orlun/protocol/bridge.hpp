#pragma once

// What crosses the bridge: the control messages (one compact JSON object per
// WebSocket text frame, tagged by "type") in both directions, and the data
// frames (a binary frame: the connection number, big-endian, then the bytes
// of that connection's stream). Plain values; no I/O here.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orlun/protocol/routes.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_core/result.hpp"

namespace orlun::protocol::bridge {

// What the client says of itself in its attach.
inline constexpr std::string_view kClientVersion = "0.7.0";
// The most connections one session carries at once.
inline constexpr std::uint32_t kMaxConns = 256;

// The one transport there is.
enum class Transport : std::uint8_t { Ws };
BOOST_DESCRIBE_ENUM(Transport, Ws)

struct ClientInfo {
  std::string version;
  std::uint32_t max_conns = 0;
  bool operator==(const ClientInfo&) const = default;
};

// A message from this client to the tunnel service. "attach" carries the
// access token: its debug text leaves the token out.
struct ClientMessage {
  struct Attach {
    static constexpr std::string_view tag = "attach";
    std::string token;
    Transport transport;
    std::vector<std::string> routes;
    ClientInfo client;
    bool operator==(const Attach&) const = default;
  };
  struct Ping {
    static constexpr std::string_view tag = "ping";
    std::uint64_t time_sent;  // ms since the Unix epoch, 0 before it
    bool operator==(const Ping&) const = default;
  };
  struct Pong {
    static constexpr std::string_view tag = "pong";
    std::uint64_t time_sent;  // the service's ping's, unchanged
    bool operator==(const Pong&) const = default;
  };
  // This side will send no more data for the connection.
  struct End {
    static constexpr std::string_view tag = "end";
    std::uint32_t conn;
    bool operator==(const End&) const = default;
  };
  struct Reset {
    static constexpr std::string_view tag = "reset";
    std::uint32_t conn;
    std::string code;  // one of codes::kUnknownRoute ...
    bool operator==(const Reset&) const = default;
  };
  using Variant = std::variant<Attach, Ping, Pong, End, Reset>;
  Variant v;
  static constexpr orvel_core::json::SumOpts json_sum{orvel_core::json::Tagging::Internal};

  ClientMessage() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  ClientMessage(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const ClientMessage&) const = default;

  // The compact JSON text, "type" first and the members in declared order.
  // Cannot fail: every member has a JSON form.
  std::string encode() const;
};

// The first message of a session: the token, "ws", every configured route's
// name (the map's ascending order, so no name twice), this client's version
// and its connection limit.
ClientMessage::Attach attach(std::string token, const routes::RouteMap& routes);

// The ping this client sends now, by the wall clock.
ClientMessage::Ping ping_now();

// The error of ServerMessage::decode: the JSON reader's description.
struct DecodeError {
  std::string description;
  // "invalid control message: " and the description.
  std::string text() const;
  bool operator==(const DecodeError&) const = default;
};

// A message from the tunnel service.
struct ServerMessage {
  struct Attached {
    static constexpr std::string_view tag = "attached";
    std::string session;
    std::vector<std::string> routes;  // required, not used here
    std::uint64_t heartbeat_ms;
    std::uint64_t idle_timeout_ms;
    bool operator==(const Attached&) const = default;
  };
  struct AttachError {
    static constexpr std::string_view tag = "attach_error";
    std::string code;
    bool operator==(const AttachError&) const = default;
  };
  // A visitor opened a connection.
  struct Open {
    static constexpr std::string_view tag = "open";
    std::uint32_t conn;
    std::string peer;  // the visitor's address and port, as text
    std::string sni;   // the TLS server name it asked for
    std::string alpn;  // not used here
    bool operator==(const Open&) const = default;
  };
  struct Ping {
    static constexpr std::string_view tag = "ping";
    std::uint64_t time_sent;
    bool operator==(const Ping&) const = default;
  };
  struct Pong {
    static constexpr std::string_view tag = "pong";
    std::uint64_t time_sent;
    bool operator==(const Pong&) const = default;
  };
  struct Drain {
    static constexpr std::string_view tag = "drain";
    std::string reason;
    bool operator==(const Drain&) const = default;
  };
  struct End {
    static constexpr std::string_view tag = "end";
    std::uint32_t conn;
    bool operator==(const End&) const = default;
  };
  struct Reset {
    static constexpr std::string_view tag = "reset";
    std::uint32_t conn;
    std::string code;  // taken as text, not interpreted
    bool operator==(const Reset&) const = default;
  };
  using Variant = std::variant<Attached, AttachError, Open, Ping, Pong, Drain, End, Reset>;
  Variant v;
  static constexpr orvel_core::json::SumOpts json_sum{orvel_core::json::Tagging::Internal};

  ServerMessage() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  ServerMessage(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const ServerMessage&) const = default;

  // Reads one received text frame: a message, nothing for a message of a
  // kind this client does not know (to be ignored), or the reader's fault.
  // A repeated member counts by its last occurrence.
  static orvel_core::Result<std::optional<ServerMessage>, DecodeError> decode(std::string_view text);
};

namespace codes {
// Refusals of an attach after which attaching again cannot help.
inline constexpr std::string_view kBadToken = "bad_token";
inline constexpr std::string_view kCertNotReady = "cert_not_ready";
// What this client resets a connection with.
inline constexpr std::string_view kUnknownRoute = "unknown_route";
inline constexpr std::string_view kTooManyConnections = "too_many_connections";
inline constexpr std::string_view kUpstreamConnectFailed = "upstream_connect_failed";
inline constexpr std::string_view kUpstreamIoError = "upstream_io_error";

// True exactly for "bad_token" and "cert_not_ready".
bool is_fatal_attach_error(std::string_view code);
}  // namespace codes

// A received data frame, viewing the frame's bytes.
struct DataFrame {
  std::uint32_t conn;
  std::span<const std::uint8_t> payload;
};

// The binary frame for `payload` of connection `conn`. The caller sends none
// with an empty payload: the end of a stream is an "end" message.
std::vector<std::uint8_t> data_frame(std::uint32_t conn, std::span<const std::uint8_t> payload);
// Nothing for a frame shorter than the 4 bytes of its connection number.
std::optional<DataFrame> read_data_frame(std::span<const std::uint8_t> frame);

}  // namespace orlun::protocol::bridge

namespace orlun::protocol::bridge {
// The debug text of an attach, without its token.
void json_debug(std::string& out, const ClientMessage::Attach& a);
}  // namespace orlun::protocol::bridge

template <>
inline constexpr std::array<std::string_view, 1>
    orvel_core::json::enum_texts<orlun::protocol::bridge::Transport> = {"ws"};
