// Beast over asio::ssl for remote images, kept to this one file.

#include "orvel_engine/worker/views/image_fetch.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fstream>
#include <sstream>

#include "orvel_domain/hosts.hpp"
#include "orvel_engine/worker/views/image_prefetch.hpp"

namespace orvel_engine::worker::image_prefetch {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using orvel_core::Err;
using Clock = std::chrono::steady_clock;

class Client {
 public:
  Client() : ctx(ssl::context::tls_client) {}
  mutable ssl::context ctx;  // OpenSSL lets the streams share it
  ClientOptions options;
};

namespace image_fetching {

constexpr int kRedirects = 3;

FetchFailure again(std::string why) { return FetchFailure{false, std::move(why)}; }
FetchFailure never(std::string why) { return FetchFailure{true, std::move(why)}; }

// A Location value: printable ASCII and tabs only.
bool plain_location(std::string_view v) {
  return std::ranges::all_of(v, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 32 && u <= 126);
  });
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

struct Reply {
  unsigned status = 0;
  std::string location;
  std::string body;
};

// One GET of `url`, the body read only for a success status. A failure
// here is never permanent unless the body is too large.
asio::awaitable<orvel_core::Result<Reply, FetchFailure>> get(const Client& client, const std::string& url) {
  const auto started = Clock::now();
  const auto left = [&] {
    return std::max<Clock::duration>(client.options.whole - (Clock::now() - started), Clock::duration::zero());
  };
  auto parsed = urls::parse_uri(url);
  if (!parsed) co_return Err(again("the address cannot be read"));
  const urls::url_view u = *parsed;
  if (u.scheme_id() != urls::scheme::https) co_return Err(never("not https"));
  const std::string host(u.host_address());
  if (host.empty()) co_return Err(again("no host"));
  const std::uint16_t port = u.has_port() ? u.port_number() : 443;
  std::string target(u.encoded_target());
  if (target.empty()) target = "/";
  const bool by_name = u.host_type() == urls::host_type::name;

  auto executor = co_await asio::this_coro::executor;
  std::vector<asio::ip::tcp::endpoint> endpoints;
  if (client.options.resolve) {
    auto resolving = client.options.resolve(host, port);
    auto found = co_await std::move(resolving);
    if (!found) co_return Err(again(std::move(found).error()));
    endpoints = std::move(*found);
  } else if (!by_name || client.options.fixture) {
    asio::ip::tcp::resolver resolver(executor);
    auto resolving = resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    auto [ec, found] = co_await std::move(resolving);
    if (ec) co_return Err(again(ec.message()));
    for (const auto& e : found) endpoints.push_back(e.endpoint());
  } else {
    auto resolving = resolve_public(host);
    auto found = co_await std::move(resolving);
    if (!found) co_return Err(again(std::move(found).error()));
    for (const auto& a : *found) endpoints.emplace_back(a, port);
  }
  if (endpoints.empty()) co_return Err(again("no address"));

  beast::ssl_stream<beast::tcp_stream> stream(executor, client.ctx);
  if (by_name && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
    co_return Err(again("no server name"));
  stream.set_verify_callback(ssl::host_name_verification(host));

  auto& tcp = beast::get_lowest_layer(stream);
  tcp.expires_after(std::min<Clock::duration>(client.options.connect, left()));
  auto connecting = tcp.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  auto [connect_ec, reached] = co_await std::move(connecting);
  (void)reached;
  if (connect_ec) co_return Err(again(connect_ec.message()));

  tcp.expires_after(left());
  auto shaking = stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  auto [shake_ec] = co_await std::move(shaking);
  if (shake_ec) co_return Err(again(shake_ec.message()));

  http::request<http::empty_body> req{http::verb::get, target, 11};
  std::string host_field = by_name || u.host_type() == urls::host_type::ipv4 ? host : "[" + host + "]";
  if (u.has_port()) host_field += ":" + std::to_string(port);
  req.set(http::field::host, host_field);
  req.set(http::field::user_agent, "Mozilla/5.0");
  req.set(http::field::connection, "close");

  tcp.expires_after(left());
  auto writing = http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  auto [write_ec, written] = co_await std::move(writing);
  (void)written;
  if (write_ec) co_return Err(again(write_ec.message()));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kImageBytes);
  tcp.expires_after(left());
  auto heading = http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  auto [head_ec, head_bytes] = co_await std::move(heading);
  (void)head_bytes;
  // A declared length above the limit stops the parser at the header.
  if (head_ec == http::error::body_limit) co_return Err(never("too large"));
  if (head_ec) co_return Err(again(head_ec.message()));

  Reply reply;
  reply.status = parser.get().result_int();
  if (reply.status >= 300 && reply.status <= 399) {
    if (auto it = parser.get().find(http::field::location); it != parser.get().end())
      reply.location = std::string(it->value());
    else
      reply.location = std::string(1, '\0');  // missing: never a usable address
    co_return reply;
  }
  if (reply.status < 200 || reply.status > 299) co_return reply;
  if (auto declared = parser.content_length(); declared && *declared > kImageBytes) co_return Err(never("too large"));

  tcp.expires_after(left());
  auto reading = http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  auto [read_ec, read_bytes] = co_await std::move(reading);
  (void)read_bytes;
  if (read_ec == http::error::body_limit) co_return Err(never("too large"));
  if (read_ec) co_return Err(again(read_ec.message()));
  reply.body = std::move(parser.get().body());
  if (reply.body.size() > kImageBytes) co_return Err(never("too large"));
  co_return reply;
}

}  // namespace image_fetching

std::shared_ptr<Client> make_client(const ClientOptions& options) {
  auto client = std::make_shared<Client>();
  client->options = options;
  boost::system::error_code ec;
  if (options.fixture) {
    // A test profile trusts its own authorities and nothing else.
    if (!options.test_ca) return nullptr;
    std::ifstream in(*options.test_ca, std::ios::binary);
    if (!in) return nullptr;
    std::ostringstream pem;
    pem << in.rdbuf();
    if (in.bad() || pem.str().empty()) return nullptr;
    const std::string text = pem.str();
    client->ctx.add_certificate_authority(asio::buffer(text), ec);
    if (ec) return nullptr;
  } else {
    client->ctx.set_default_verify_paths(ec);
    if (ec) return nullptr;
  }
  SSL_CTX* native = client->ctx.native_handle();
  if (!SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION)) return nullptr;
  if (!SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION)) return nullptr;
  // Only HTTP/1.1 is spoken here, so only it is offered.
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (SSL_CTX_set_alpn_protos(native, kAlpn, sizeof kAlpn) != 0) return nullptr;
  client->ctx.set_verify_mode(ssl::verify_peer);
  return client;
}

orvel_core::Result<std::vector<asio::ip::address>, std::string> public_only(std::vector<asio::ip::address> found) {
  if (found.empty() ||
      std::ranges::any_of(found, [](const asio::ip::address& a) { return orvel_domain::refused_address(a); }))
    return Err(std::string(kPrivateName));
  return found;
}

asio::awaitable<orvel_core::Result<std::vector<asio::ip::address>, std::string>> resolve_public(std::string host) {
  auto executor = co_await asio::this_coro::executor;
  // Asio resolves on a thread of its own, so the runtime is not held up.
  asio::ip::tcp::resolver resolver(executor);
  auto resolving = resolver.async_resolve(host, "0", asio::as_tuple(asio::use_awaitable));
  auto [ec, results] = co_await std::move(resolving);
  if (ec) co_return Err(ec.message());
  std::vector<asio::ip::address> found;
  for (const auto& e : results) found.push_back(e.endpoint().address());
  co_return public_only(std::move(found));
}

asio::awaitable<orvel_core::Result<std::string, FetchFailure>> download(std::shared_ptr<Client> client,
                                                                       std::string url, int redirects,
                                                                       HopCheck allowed, PictureCheck keep) {
  using image_fetching::again;
  using image_fetching::never;
  if (!client) co_return Err(again("no client"));
  for (int hop = 0; hop <= redirects; ++hop) {
    // Every hop is judged anew: a redirect may lead anywhere.
    if (!allowed(url)) co_return Err(never("not an address images come from"));
    auto asking = image_fetching::get(*client, url);
    auto got = co_await std::move(asking);
    if (!got) co_return Err(std::move(got).error());
    const unsigned status = got->status;
    if (status >= 300 && status <= 399) {
      if (hop == redirects) co_return Err(never("too many redirects"));
      const std::string& location = got->location;
      if (!image_fetching::plain_location(location)) co_return Err(never("unusable redirect"));
      auto base = urls::parse_uri(url);
      auto ref = urls::parse_uri_reference(image_fetching::trim(location));
      if (!base || !ref) co_return Err(never("unusable redirect"));
      urls::url next;
      if (!urls::resolve(*base, *ref, next) || next.scheme_id() != urls::scheme::https)
        co_return Err(never("unusable redirect"));
      url = std::string(next.buffer());
      continue;
    }
    if (status == 408 || status == 429) co_return Err(again("asked to wait"));
    if (status >= 400 && status <= 499) co_return Err(never("refused by the server"));
    if (status < 200 || status > 299) co_return Err(again("server failure"));
    if (got->body.empty() || !keep || !keep(got->body)) co_return Err(never("not a picture"));
    co_return std::move(got->body);
  }
  co_return Err(never("too many redirects"));
}

asio::awaitable<orvel_core::Result<std::string, FetchFailure>> download_one(
    std::shared_ptr<Client> client, std::string url, bool fixture, std::set<std::string, std::less<>> pixel_keys,
    PictureCheck keep) {
  // Named as the function type: a converted argument handed straight to a
  // coroutine is not copied safely by this compiler.
  HopCheck may = [fixture, keys = std::move(pixel_keys)](const std::string& u) {
    return allowed(u, fixture) && !refused(u, keys);
  };
  co_return co_await download(std::move(client), std::move(url), image_fetching::kRedirects, std::move(may), keep);
}

}  // namespace orvel_engine::worker::image_prefetch
