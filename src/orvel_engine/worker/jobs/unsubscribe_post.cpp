// Beast over asio::ssl, kept to this one file.

#include "orvel_engine/worker/jobs/unsubscribe_post.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
// asio's TLS layer itself is compiled once, in the IMAP source this
// component links (separate compilation).

namespace orvel_engine::worker::unsubscribe {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using orvel_core::Err;
using orvel_source::SourceError;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kBody = "List-Unsubscribe=One-Click";

bool tls_failure(const boost::system::error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category();
}

// A failure after the connection was made: TLS, or no usable answer.
SourceError after_connect(const boost::system::error_code& ec) {
  if (tls_failure(ec)) return SourceError::Tls{};
  return SourceError::Offline{};
}

}  // namespace

asio::awaitable<orvel_core::Result<std::uint16_t, SourceError>> post_one_click(PostTarget target, PostLimits limits) {
  // Awaited calls are made into named locals first: temporaries inside a
  // co_await expression are not safe with this compiler.
  const auto started = Clock::now();
  const auto left = [&] { return std::max(limits.whole - (Clock::now() - started), Clock::duration::zero()); };

  ssl::context ctx(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx.set_default_verify_paths(ec);
  if (ec) co_return Err(SourceError(SourceError::Tls{}));
  if (!limits.extra_ca.empty()) {
    ctx.add_certificate_authority(asio::buffer(limits.extra_ca), ec);
    if (ec) co_return Err(SourceError(SourceError::Tls{}));
  }
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.set_verify_mode(ssl::verify_peer);

  auto executor = co_await asio::this_coro::executor;
  beast::ssl_stream<beast::tcp_stream> stream(executor, ctx);
  asio::ip::address literal = asio::ip::make_address(target.host, ec);
  const bool by_name = bool(ec);
  if (by_name && !SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str()))
    co_return Err(SourceError(SourceError::Tls{}));
  stream.set_verify_callback(ssl::host_name_verification(target.host));

  std::vector<asio::ip::tcp::endpoint> endpoints;
  endpoints.reserve(target.addresses.size());
  for (const auto& a : target.addresses) endpoints.emplace_back(a, target.port);
  if (endpoints.empty()) co_return Err(SourceError(SourceError::NotSent{}));

  auto& tcp = beast::get_lowest_layer(stream);
  tcp.expires_after(std::min(limits.connect, left()));
  auto connecting = tcp.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  auto [connect_ec, reached] = co_await std::move(connecting);
  (void)reached;
  if (connect_ec) co_return Err(SourceError(SourceError::NotSent{}));

  tcp.expires_after(left());
  auto shaking = stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  auto [shake_ec] = co_await std::move(shaking);
  if (shake_ec) co_return Err(after_connect(shake_ec));

  http::request<http::string_body> req{http::verb::post, target.target.empty() ? "/" : target.target, 11};
  std::string host = by_name || literal.is_v4() ? target.host : "[" + target.host + "]";
  if (target.port != 443) host += ":" + std::to_string(target.port);
  req.set(http::field::host, host);
  req.set(http::field::content_type, "application/x-www-form-urlencoded");
  req.body() = std::string(kBody);
  req.prepare_payload();

  tcp.expires_after(left());
  auto writing = http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  auto [write_ec, written] = co_await std::move(writing);
  (void)written;
  if (write_ec) co_return Err(after_connect(write_ec));

  // Only the status line and headers are read: the body says nothing we use.
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  tcp.expires_after(left());
  auto reading = http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  auto [read_ec, header_bytes] = co_await std::move(reading);
  (void)header_bytes;
  if (read_ec) co_return Err(after_connect(read_ec));
  co_return static_cast<std::uint16_t>(parser.get().result_int());
}

}  // namespace orvel_engine::worker::unsubscribe
