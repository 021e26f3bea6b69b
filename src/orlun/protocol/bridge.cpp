#include "orlun/protocol/bridge.hpp"

#include <array>
#include <chrono>

#include "orvel_core/json/json.hpp"

namespace orlun::protocol::bridge {

ORVEL_RECORD(ClientInfo, version, max_conns)
ORVEL_RECORD(ClientMessage::Attach, token, transport, routes, client)
ORVEL_RECORD(ClientMessage::Ping, time_sent)
ORVEL_RECORD(ClientMessage::Pong, time_sent)
ORVEL_RECORD(ClientMessage::End, conn)
ORVEL_RECORD(ClientMessage::Reset, conn, code)
ORVEL_SUM(ClientMessage)
ORVEL_RECORD(ServerMessage::Attached, session, routes, heartbeat_ms, idle_timeout_ms)
ORVEL_RECORD(ServerMessage::AttachError, code)
ORVEL_RECORD(ServerMessage::Open, conn, peer, sni, alpn)
ORVEL_RECORD(ServerMessage::Ping, time_sent)
ORVEL_RECORD(ServerMessage::Pong, time_sent)
ORVEL_RECORD(ServerMessage::Drain, reason)
ORVEL_RECORD(ServerMessage::End, conn)
ORVEL_RECORD(ServerMessage::Reset, conn, code)
ORVEL_SUM(ServerMessage)

void json_debug(std::string& out, const ClientMessage::Attach& a) {
  out += "Attach { token: <hidden>, transport: Ws, routes: ";
  orvel_core::json::debug(out, a.routes);
  out += ", client: ";
  orvel_core::json::debug(out, a.client);
  out += " }";
}

std::string ClientMessage::encode() const {
  std::string out;
  out.reserve(128);
  orvel_core::json::append_text(out, *this);
  return out;
}

ClientMessage::Attach attach(std::string token, const routes::RouteMap& routes) {
  ClientMessage::Attach a{std::move(token), Transport::Ws, {}, ClientInfo{std::string(kClientVersion), kMaxConns}};
  a.routes.reserve(routes.size());
  for (const auto& [name, route] : routes) a.routes.push_back(name);
  return a;
}

ClientMessage::Ping ping_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ClientMessage::Ping{ms > 0 ? static_cast<std::uint64_t>(ms) : 0};
}

std::string DecodeError::text() const { return "invalid control message: " + description; }

namespace {

constexpr std::array<std::string_view, 8> kKnownKinds = {"attached", "attach_error", "open", "ping",
                                                         "pong",     "drain",        "end",  "reset"};

bool known_kind(std::string_view type) {
  for (std::string_view k : kKnownKinds)
    if (k == type) return true;
  return false;
}

}  // namespace

orvel_core::Result<std::optional<ServerMessage>, DecodeError> ServerMessage::decode(std::string_view text) {
  using orvel_core::json::ValueKind;
  // Read through a value tree, where a repeated member keeps its last value.
  auto parsed = orvel_core::json::parse(text);
  if (!parsed) return orvel_core::Err(DecodeError{parsed.error().text()});
  const orvel_core::json::Value& value = *parsed;
  if (value.kind() == ValueKind::Object) {
    const orvel_core::json::Value* type = value.find("type");
    if (type && type->kind() == ValueKind::String && !known_kind(type->as_string()))
      return std::optional<ServerMessage>{};
  }
  auto message = orvel_core::json::from_value<ServerMessage>(value);
  if (!message) return orvel_core::Err(DecodeError{message.error().text()});
  return std::optional<ServerMessage>{std::move(*message)};
}

namespace codes {
bool is_fatal_attach_error(std::string_view code) { return code == kBadToken || code == kCertNotReady; }
}  // namespace codes

std::vector<std::uint8_t> data_frame(std::uint32_t conn, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> frame;
  frame.reserve(4 + payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(conn >> shift));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

std::optional<DataFrame> read_data_frame(std::span<const std::uint8_t> frame) {
  if (frame.size() < 4) return std::nullopt;
  const std::uint32_t conn = (std::uint32_t{frame[0]} << 24) | (std::uint32_t{frame[1]} << 16) |
                             (std::uint32_t{frame[2]} << 8) | std::uint32_t{frame[3]};
  return DataFrame{conn, frame.subspan(4)};
}

}  // namespace orlun::protocol::bridge
