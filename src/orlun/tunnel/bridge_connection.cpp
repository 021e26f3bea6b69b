#include "orlun/tunnel/bridge_connection.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "orlun/api.hpp"
#include "orlun/protocol/api.hpp"
#include "orvel_text/utf8.hpp"

namespace orlun::tls {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using orvel_core::Err;
using Bridge = error::Error::Bridge;

namespace {

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The headers the WebSocket layer writes and checks itself.
bool handshake_header(std::string_view name) {
  for (std::string_view own : {"host", "connection", "upgrade", "sec-websocket-version", "sec-websocket-key"})
    if (same_name(name, own)) return true;
  return false;
}

bool sendable_name(std::string_view n) {
  return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool sendable_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::optional<std::string_view> OpeningRequest::protocol() const {
  for (const auto& [name, value] : headers)
    if (same_name(name, "sec-websocket-protocol")) return std::string_view(value);
  return std::nullopt;
}

OpeningRequest opening_request(std::string url) {
  OpeningRequest r;
  r.url = std::move(url);
  r.headers.emplace_back("sec-websocket-protocol", std::string(kBridgeProtocol));
  r.headers.emplace_back("user-agent", std::string(api::kUserAgent));
  return r;
}

asio::awaitable<orvel_core::Result<BridgeWebSocket, error::Error>> connect_websocket(
    OpeningRequest request, const Trust& trust, const http_proxy::Proxies& proxies) {
  auto parsed = boost::urls::parse_uri(request.url);
  if (!parsed) co_return Err(error::Error(Bridge{"invalid bridge URL: " + parsed.error().message()}));
  for (const auto& [name, value] : request.headers)
    if (!sendable_name(name) || !sendable_value(value))
      co_return Err(error::Error(Bridge{"a header that cannot be sent: " + lower(name)}));
  const boost::urls::url_view& u = *parsed;
  const bool secure = u.scheme() == "wss";
  std::string host(u.encoded_host());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) co_return Err(error::Error(Bridge{"bridge URL has no host"}));
  const std::uint16_t port = u.has_port() && !u.port().empty() ? u.port_number() : (secure ? 443 : 80);
  const std::string host_header(u.encoded_host_and_port());
  std::string target(u.encoded_path());
  if (target.empty()) target = "/";
  if (u.has_query()) target += "?" + std::string(u.encoded_query());
  const std::string scheme(u.scheme());

  auto opened = co_await http_proxy::open(host, port, secure, trust, proxies);
  if (!opened) co_return Err(std::move(opened).error());
  std::unique_ptr<http_proxy::Io> io = std::move(*opened);
  if (secure) {
    auto secured = co_await http_proxy::tls_client(std::move(io), *trust.bridge, host);
    if (!secured) co_return Err(tunnel::connect_error(tunnel::HandshakeFailure{secured.error()}));
    io = std::move(*secured);
  } else if (scheme != "ws") {
    co_return Err(tunnel::connect_error(tunnel::HandshakeFailure{"unsupported bridge URL scheme '" + scheme + "'"}));
  }

  BridgeWebSocket ws(http_proxy::BoxedIo(std::move(io)));
  ws.read_message_max(kLargestMessage);
  ws.write_buffer_bytes(kWriteCollect);
  // The request's own headers go out with their names in lower case, but
  // for the subprotocol's, which is written as the WebSocket layer names it.
  std::vector<std::pair<std::string, std::string>> extra;
  for (const auto& [name, value] : request.headers)
    if (!handshake_header(name))
      extra.emplace_back(same_name(name, "sec-websocket-protocol") ? "Sec-WebSocket-Protocol" : lower(name), value);
  ws.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
    for (const auto& [name, value] : extra) req.set(name, value);
  }));
  websocket::response_type answer;
  auto [ec] = co_await ws.async_handshake(answer, host_header, target, tok);
  if (ec == websocket::error::upgrade_declined)
    co_return Err(tunnel::connect_error(tunnel::HandshakeFailure{
        tunnel::HandshakeFailure::Refused{static_cast<std::uint16_t>(answer.result_int()), answer.body()}}));
  if (ec) co_return Err(tunnel::connect_error(tunnel::HandshakeFailure{ec.message()}));
  if (const auto wanted = request.protocol()) {
    const auto given = answer.find(beast::http::field::sec_websocket_protocol);
    if (given == answer.end())
      co_return Err(tunnel::connect_error(tunnel::HandshakeFailure{std::string("Server sent no subprotocol")}));
    if (given->value() != *wanted)
      co_return Err(tunnel::connect_error(tunnel::HandshakeFailure{std::string("Server sent an invalid subprotocol")}));
  }
  co_return std::move(ws);
}

}  // namespace orlun::tls

namespace orlun::tunnel {

error::Error connect_error(const HandshakeFailure& failure) {
  if (const auto* refused = std::get_if<HandshakeFailure::Refused>(&failure.v)) {
    std::string body;
    orvel_text::append_lossy_utf8(body, refused->body);
    return error::Error(error::Error::Bridge{protocol::api::status_message(refused->status, body) + " (HTTP " +
                                             std::to_string(refused->status) + ")"});
  }
  return error::Error(error::Error::Bridge{std::get<std::string>(failure.v)});
}

}  // namespace orlun::tunnel
