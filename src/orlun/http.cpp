#include "orlun/http.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

namespace orlun::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Kind = HttpFailure::Kind;

namespace {

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

HttpFailure failure(Kind kind, std::string text) { return HttpFailure{kind, std::move(text)}; }

// A failure of the network on the way: a time-out is told apart.
HttpFailure net_failure(Kind kind, const std::string& doing, const boost::system::error_code& ec) {
  if (ec == asio::error::timed_out) kind = Kind::Timeout;
  return failure(kind, doing + ": " + ec.message());
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A header value may hold visible characters, spaces and tabs (and bytes of
// UTF-8), never a line break or another control character.
bool sendable_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

bool sendable_name(std::string_view n) {
  return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string authority;  // for the Host header and CONNECT
  std::string origin;     // path and query
};

std::optional<Target> parse_target(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return std::nullopt;
  Target t;
  if (u->scheme() == "https") t.tls = true;
  else if (u->scheme() != "http") return std::nullopt;
  std::string host(u->encoded_host());
  if (host.empty()) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  t.host = host;
  t.port = t.tls ? 443 : 80;
  if (u->has_port() && !u->port().empty()) {
    if (u->port_number() == 0) return std::nullopt;
    t.port = u->port_number();
  }
  t.authority = http_proxy::authority(t.host, t.port);
  t.origin = std::string(u->encoded_path());
  if (t.origin.empty()) t.origin = "/";
  if (u->has_query()) t.origin += "?" + std::string(u->encoded_query());
  return t;
}

std::string tls_reason(const boost::system::error_code& ec, SSL* ssl) {
  const long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verify != X509_V_OK) return X509_verify_cert_error_string(verify);
  return ec.message();
}

}  // namespace

struct Client::Shared {
  tls::ClientConfig tls;
  http_proxy::Proxies proxies;
};

struct Response::Open {
  virtual ~Open() = default;
  virtual asio::awaitable<orvel_core::Result<std::string, HttpFailure>> body() = 0;
};

namespace {

template <class Stream>
struct OpenOn final : Response::Open {
  template <class... A>
  explicit OpenOn(std::string url, A&&... a) : url(std::move(url)), stream(std::forward<A>(a)...) {}

  asio::awaitable<orvel_core::Result<std::string, HttpFailure>> body() override {
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, tok);
    (void)n;
    if (ec) co_return orvel_core::Err(net_failure(Kind::Send, "reading the answer from " + url, ec));
    co_return std::move(parser.get().body());
  }

  std::string url;
  Stream stream;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
};

// Writes the request on an open stream and reads the answer's head.
template <class Stream>
asio::awaitable<orvel_core::Result<Response, HttpFailure>> exchange(std::unique_ptr<OpenOn<Stream>> open,
                                                                     bhttp::request<bhttp::string_body> req) {
  auto [wec, written] = co_await bhttp::async_write(open->stream, req, tok);
  (void)written;
  if (wec) co_return orvel_core::Err(net_failure(Kind::Send, "sending the request to " + open->url, wec));
  open->parser.body_limit(16 * 1024 * 1024);
  auto [rec, read] = co_await bhttp::async_read_header(open->stream, open->buffer, open->parser, tok);
  (void)read;
  if (rec) co_return orvel_core::Err(net_failure(Kind::Send, "awaiting the answer from " + open->url, rec));
  const auto& head = open->parser.get();
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& f : head) {
    std::string name(f.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    headers.emplace_back(std::move(name), std::string(f.value()));
  }
  const auto status = static_cast<std::uint16_t>(head.result_int());
  co_return Response(status, std::move(headers), std::move(open));
}

}  // namespace

Response::Response(std::uint16_t status, std::vector<std::pair<std::string, std::string>> headers,
                   std::unique_ptr<Open> open)
    : status_(status), headers_(std::move(headers)), open_(std::move(open)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (same_name(k, name)) return std::string_view(v);
  return std::nullopt;
}

asio::awaitable<orvel_core::Result<std::string, HttpFailure>> Response::body() {
  if (!open_) co_return orvel_core::Err(failure(Kind::Send, "the answer's body was already read"));
  std::unique_ptr<Open> open = std::move(open_);
  co_return co_await open->body();
}

Client::Client(tls::ClientConfig tls, http_proxy::Proxies proxies)
    : shared_(std::make_shared<const Shared>(Shared{std::move(tls), std::move(proxies)})) {}

asio::awaitable<orvel_core::Result<Response, HttpFailure>> Client::send(Request request) const {
  const std::shared_ptr<const Shared> shared = shared_;
  for (const auto& [name, value] : request.headers)
    if (!sendable_name(name) || !sendable_value(value))
      co_return orvel_core::Err(failure(Kind::Build, "a header that cannot be sent: " + name));
  const std::optional<Target> target = parse_target(request.url);
  if (!target) co_return orvel_core::Err(failure(Kind::Build, "not an http or https URL: " + request.url));

  const std::optional<http_proxy::Proxy> proxy = shared->proxies.intercept(target->host, target->port, target->tls);
  if (proxy && proxy->scheme != "http")
    co_return orvel_core::Err(failure(Kind::Connect, "a proxy this client cannot use: " + proxy->uri()));
  std::optional<std::string> proxy_authorization;
  if (proxy)
    if (const auto* basic = std::get_if<http_proxy::Proxy::Basic>(&proxy->authorization))
      proxy_authorization = basic->value;

  std::string dial_host = target->host;
  std::uint16_t dial_port = target->port;
  if (proxy) {
    dial_host = proxy->host;
    if (dial_host.size() >= 2 && dial_host.front() == '[') dial_host = dial_host.substr(1, dial_host.size() - 2);
    dial_port = proxy->port.value_or(80);
  }
  const std::string dialled = http_proxy::authority(dial_host, dial_port);

  const auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, found] = co_await resolver.async_resolve(dial_host, std::to_string(dial_port), tok);
  if (rec) co_return orvel_core::Err(net_failure(Kind::Connect, "resolving " + dialled, rec));
  tcp::socket socket(ex);
  auto [cec, ep] = co_await asio::async_connect(socket, found, tok);
  (void)ep;
  if (cec) co_return orvel_core::Err(net_failure(Kind::Connect, "connecting to " + dialled, cec));

  bhttp::request<bhttp::string_body> req;
  req.method(request.method == Method::Post ? bhttp::verb::post : bhttp::verb::get);
  req.version(11);
  req.set(bhttp::field::host, target->authority);
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  if (request.body) {
    req.body() = std::move(*request.body);
    req.prepare_payload();
  }

  if (!target->tls) {
    if (proxy) {
      req.target(request.url);
      if (proxy_authorization) req.set(bhttp::field::proxy_authorization, *proxy_authorization);
    } else {
      req.target(target->origin);
    }
    auto open = std::make_unique<OpenOn<tcp::socket>>(request.url, std::move(socket));
    co_return co_await exchange(std::move(open), std::move(req));
  }
  req.target(target->origin);

  if (proxy) {
    bhttp::request<bhttp::empty_body> connect(bhttp::verb::connect, target->authority, 11);
    connect.set(bhttp::field::host, target->authority);
    if (proxy_authorization) connect.set(bhttp::field::proxy_authorization, *proxy_authorization);
    auto [wec, w] = co_await bhttp::async_write(socket, connect, tok);
    (void)w;
    if (wec) co_return orvel_core::Err(net_failure(Kind::Connect, "asking the proxy " + dialled, wec));
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::empty_body> answer;
    answer.skip(true);
    auto [hec, h] = co_await bhttp::async_read_header(socket, buffer, answer, tok);
    (void)h;
    if (hec) co_return orvel_core::Err(net_failure(Kind::Connect, "asking the proxy " + dialled, hec));
    if (answer.get().result_int() != 200)
      co_return orvel_core::Err(failure(Kind::Connect, "the proxy " + dialled + " refused the tunnel with HTTP " +
                                                            std::to_string(answer.get().result_int())));
  }

  // The context only lends its configuration: each connection's own TLS
  // state holds a reference of its own to it.
  SSL_CTX* native = shared->tls.native();
  SSL_CTX_up_ref(native);
  asio::ssl::context context(native);
  auto open = std::make_unique<OpenOn<asio::ssl::stream<tcp::socket>>>(request.url, std::move(socket), context);
  SSL* ssl = open->stream.native_handle();
  static constexpr unsigned char kHttp11[] = "\x08http/1.1";
  if (!shared->tls.prepare(ssl, target->host) || SSL_set_alpn_protos(ssl, kHttp11, sizeof kHttp11 - 1) != 0)
    co_return orvel_core::Err(failure(Kind::Build, "a host the TLS library refuses: " + target->host));
  auto [hec] = co_await open->stream.async_handshake(asio::ssl::stream_base::client, tok);
  if (hec) {
    const std::string reason = tls_reason(hec, ssl);
    ERR_clear_error();
    co_return orvel_core::Err(failure(Kind::Connect, "TLS handshake with " + target->authority + ": " + reason));
  }
  co_return co_await exchange(std::move(open), std::move(req));
}

}  // namespace orlun::http
