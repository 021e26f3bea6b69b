#include "orlun/api.hpp"

#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "orlun/diag.hpp"
#include "orvel_text/utf8.hpp"

namespace orlun::api {

namespace asio = boost::asio;
namespace pa = protocol::api;

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "broken invariant: %s\n", what);
  std::abort();
}

// The characters a path may hold as they are; every other byte is
// percent-encoded, so any tunnel id makes a valid address.
bool path_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@/%").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string encode_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (c < 0x80 && path_char(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Only visible ASCII and tabs.
bool visible(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
  return true;
}

std::uint64_t draw(std::uint64_t lowest, std::uint64_t highest) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<std::uint64_t>(lowest, highest)(gen);
}

template <class T, class Read>
asio::awaitable<Result<T>> decoded(Result<http::Response> sent, std::string url, Read read) {
  if (!sent) co_return orvel_core::Err(std::move(sent).error());
  auto body = co_await sent->body();
  if (!body) co_return orvel_core::Err(Error(std::move(body).error()));
  auto record = read(*body);
  if (!record)
    co_return orvel_core::Err(Error(error::HttpFailure{
        error::HttpFailure::Kind::Decode, "error decoding the answer from " + url + ": " + record.error().text()}));
  co_return std::move(*record);
}

}  // namespace

Api::Api(std::string base, tls::Trust trust, http_proxy::Proxies proxies)
    : trust_(std::move(trust)), base_(std::move(base)), http_(trust_.http, proxies), proxies_(std::move(proxies)) {
  auto u = boost::urls::parse_uri(base_);
  if (u && (u->scheme() == "http" || u->scheme() == "https") && u->has_authority() && !u->encoded_host().empty()) {
    secure_ = u->scheme() == "https";
    origin_ = std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port());
  }
}

Api Api::with_trust(std::string base, tls::Trust trust) {
  // OpenSSL's default algorithms serve every process; setting them up again is harmless.
  OPENSSL_init_ssl(0, nullptr);
  // The proxy settings are read once, here; the HTTP client and the bridge share them.
  return Api(std::move(base), std::move(trust), http_proxy::Proxies::from_env());
}

std::string tunnel_path(std::string_view tunnel_id, std::string_view suffix) {
  return "/api/tunnel/" + std::string(tunnel_id) + std::string(suffix);
}

std::string Api::connect_url(std::string_view tunnel_id) const {
  if (origin_.empty()) broken("API paths are valid");
  const std::string rest = origin_.substr(origin_.find("://"));
  return std::string(secure_ ? "wss" : "ws") + rest + encode_path(tunnel_path(tunnel_id, "/connect"));
}

http::Request Api::request(http::Method method, std::string_view path, std::optional<std::string_view> token) const {
  if (origin_.empty()) broken("API paths are valid");
  http::Request r;
  r.method = method;
  r.url = origin_ + encode_path(path);
  r.headers.emplace_back("user-agent", std::string(kUserAgent));
  if (token) r.headers.emplace_back("authorization", "Bearer " + std::string(*token));
  return r;
}

asio::awaitable<Result<http::Response>> Api::send(std::function<http::Request()> build, bool non_idempotent) const {
  const auto ex = co_await asio::this_coro::executor;
  for (std::uint32_t attempt = 0;; ++attempt) {
    http::Request req = build();
    auto sent = co_await http_.send(std::move(req));
    std::optional<std::string> retry_after;
    if (!sent) {
      if (attempt >= 6 || !retryable_error(sent.error(), non_idempotent))
        co_return orvel_core::Err(Error(std::move(sent).error()));
      diag::event(diag::Level::Debug, "API request failed; retrying",
                  {{"error", sent.error().text}, {"attempt", std::to_string(attempt)}});
    } else {
      const std::uint16_t status = sent->status();
      if (status >= 200 && status <= 299) co_return std::move(*sent);
      if (attempt >= 6 || !pa::retryable_status(status, non_idempotent)) {
        http::Response answer = std::move(*sent);
        Error e = co_await error_response(std::move(answer));
        co_return orvel_core::Err(std::move(e));
      }
      diag::event(diag::Level::Debug, "API request failed; retrying",
                  {{"status", std::to_string(status)}, {"attempt", std::to_string(attempt)}});
      if (auto v = sent->header("retry-after"); v && visible(*v)) retry_after = std::string(*v);
    }
    // The answer, if any, goes unread with its connection.
    { auto dropped = std::move(sent); }
    const auto [lowest, highest] = pa::retry_delay_ms(attempt, retry_after);
    asio::steady_timer timer(ex, std::chrono::milliseconds(draw(lowest, highest)));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

asio::awaitable<Result<pa::CreateTunnelResponse>> Api::create() const {
  auto build = [this] {
    http::Request r = request(http::Method::Post, "/api/tunnel", std::nullopt);
    r.headers.emplace_back("content-type", "application/json");
    r.body = "{}";
    return r;
  };
  std::string url = build().url;
  std::function<http::Request()> make = build;
  auto sent = co_await send(std::move(make), true);
  co_return co_await decoded<pa::CreateTunnelResponse>(std::move(sent), std::move(url), pa::read_create_tunnel_response);
}

asio::awaitable<Result<pa::CertificateInfo>> Api::bind_certificate(std::string tunnel_id, std::string token,
                                                                    std::string csr) const {
  const std::string body = pa::write_bind_certificate_request({std::move(csr)});
  auto build = [this, &tunnel_id, &token, &body] {
    http::Request r = request(http::Method::Post, tunnel_path(tunnel_id, "/certificate"), token);
    r.headers.emplace_back("content-type", "application/json");
    r.body = body;
    return r;
  };
  std::string url = build().url;
  std::function<http::Request()> make = build;
  auto sent = co_await send(std::move(make), false);
  co_return co_await decoded<pa::CertificateInfo>(std::move(sent), std::move(url), pa::read_certificate_info);
}

asio::awaitable<Result<pa::CertificateInfo>> Api::certificate(std::string tunnel_id, std::string token) const {
  auto build = [this, &tunnel_id, &token] {
    return request(http::Method::Get, tunnel_path(tunnel_id, "/certificate"), token);
  };
  std::string url = build().url;
  std::function<http::Request()> make = build;
  auto sent = co_await send(std::move(make), false);
  co_return co_await decoded<pa::CertificateInfo>(std::move(sent), std::move(url), pa::read_certificate_info);
}

asio::awaitable<Error> error_response(http::Response response) {
  const std::uint16_t status = response.status();
  std::string text;
  if (auto body = co_await response.body()) orvel_text::append_lossy_utf8(text, *body);
  if (auto e = pa::read_api_error(text)) co_return Error(Error::Api{std::move(e->error_tag), std::move(e->message), status});
  co_return Error(Error::Api{"HttpError", pa::status_message(status, text), status});
}

bool retryable_error(const error::HttpFailure& failure, bool non_idempotent) {
  using Kind = error::HttpFailure::Kind;
  if (non_idempotent) return failure.kind == Kind::Connect;
  return failure.kind == Kind::Connect || failure.kind == Kind::Timeout || failure.kind == Kind::Send;
}

}  // namespace orlun::api
