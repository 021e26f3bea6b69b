#include "source_gmail/oauth/listener.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <utility>

#include "orvel_core/unicode.hpp"
#include "orvel_core/wipe.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/utf8.hpp"

namespace source_gmail::oauth {

namespace asio = boost::asio;
using asio::ip::tcp;
using orvel_core::Err;
using orvel_core::SecretText;
using orvel_source::SourceError;

namespace {

constexpr auto kCallbackTimeout = std::chrono::seconds(3);
constexpr std::size_t kCallbackChunk = 512;

bool listener_coin() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return (gen() & 1U) != 0;
}

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// The first two blank-separated words of the request line.
std::pair<std::string_view, std::string_view> request_words(std::string_view line) {
  std::string_view words[2];
  std::size_t i = 0;
  for (auto& w : words) {
    while (i < line.size() && blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    w = line.substr(start, i - start);
  }
  return {words[0], words[1]};
}

enum class BindOutcome { Bound, InUse, NoIpv6, Failed };

BindOutcome bind_one(tcp::acceptor& acceptor, const tcp::endpoint& at) {
  boost::system::error_code ec;
  acceptor.open(at.protocol(), ec);
  const auto no_ipv6 = [&] {
    const int e = ec.category() == boost::system::system_category() ? ec.value() : 0;
    return at.address().is_v6() && (e == EADDRNOTAVAIL || e == EOPNOTSUPP || e == EAFNOSUPPORT);
  };
  if (ec) return no_ipv6() ? BindOutcome::NoIpv6 : BindOutcome::Failed;
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (at.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  acceptor.bind(at, ec);
  if (ec == asio::error::address_in_use) return BindOutcome::InUse;
  if (ec) return no_ipv6() ? BindOutcome::NoIpv6 : BindOutcome::Failed;
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec == asio::error::address_in_use) return BindOutcome::InUse;
  return ec ? BindOutcome::Failed : BindOutcome::Bound;
}

asio::awaitable<orvel_core::Result<SecretText, SourceError>> read_head(Connection& connection) {
  std::string head;
  head.reserve(kCallbackHeadLimit);  // never grows, so no copy is left in a freed block
  orvel_core::WipeOnExit wipe_head(head);
  std::array<char, kCallbackChunk> chunk{};
  orvel_core::WipeOnExit wipe_chunk(chunk);
  for (;;) {
    auto [ec, n] = co_await connection.async_read_some(asio::buffer(chunk),
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return Err(SourceError::Protocol{});
    if (ec) co_return Err(SourceError::Offline{});
    if (n == 0) co_return Err(SourceError::Protocol{});
    if (head.size() + n > kCallbackHeadLimit) co_return Err(SourceError::Protocol{});
    head.append(chunk.data(), n);
    if (head.size() >= 4 && head.find("\r\n\r\n") != std::string::npos) break;
  }
  co_return callback_of_head(head);
}

}  // namespace

Listener::Listener(tcp::acceptor first, std::optional<tcp::acceptor> second)
    : sockets_(std::make_shared<Sockets>(Sockets{std::move(first), std::move(second)})) {}

std::vector<tcp::endpoint> Listener::endpoints() const {
  std::vector<tcp::endpoint> out;
  boost::system::error_code ec;
  out.push_back(sockets_->first.local_endpoint(ec));
  if (sockets_->second) out.push_back(sockets_->second->local_endpoint(ec));
  return out;
}

asio::awaitable<orvel_core::Result<Accepted, boost::system::error_code>> Listener::accept() {
  using namespace asio::experimental::awaitable_operators;
  // Held for the whole accept, whatever becomes of this copy meanwhile.
  const std::shared_ptr<Sockets> sockets = sockets_;
  tcp::acceptor& first = sockets->first;
  std::optional<tcp::acceptor>& second = sockets->second;
  if (!second) {
    tcp::endpoint peer;
    auto [ec, socket] = co_await first.async_accept(peer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Err(ec);
    co_return Accepted{std::move(socket), peer};
  }
  // Wait for readiness rather than racing two accepts: the losing accept of a
  // race could already have taken a connection and would drop it.
  for (;;) {
    auto ready = co_await (
        first.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable)) ||
        second->async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable)));
    const boost::system::error_code wait_ec =
        ready.index() == 0 ? std::get<0>(std::get<0>(ready)) : std::get<0>(std::get<1>(ready));
    if (wait_ec) co_return Err(wait_ec);
    const bool secondfirst = listener_coin();
    for (int i = 0; i < 2; ++i) {
      tcp::acceptor& a = (i == 0) != secondfirst ? first : *second;
      boost::system::error_code ec;
      a.non_blocking(true, ec);
      tcp::endpoint peer;
      tcp::socket socket = a.accept(peer, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (ec) co_return Err(ec);
      co_return Accepted{std::move(socket), peer};
    }
  }
}

orvel_core::Result<std::optional<Listener>, SourceError> listen(
    const asio::any_io_executor& executor, boost::urls::url_view redirect_uri) {
  std::string_view host = redirect_uri.encoded_host();
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty() || !redirect_uri.has_port() || redirect_uri.port().empty())
    return Err(SourceError::Protocol{});
  const auto port = redirect_uri.port_number();
  if (port == 0 && redirect_uri.port() != "0") return Err(SourceError::Protocol{});

  asio::ip::address first_address;
  bool with_ipv6 = false;
  if (orvel_text::ascii_iequals(host, "localhost")) {
    first_address = asio::ip::address_v4::loopback();
    with_ipv6 = true;
  } else {
    boost::system::error_code ec;
    first_address = asio::ip::make_address(host, ec);
    if (ec) return Err(SourceError::Protocol{});
  }

  tcp::acceptor first(executor);
  switch (bind_one(first, tcp::endpoint(first_address, port))) {
    case BindOutcome::Bound:
      break;
    case BindOutcome::InUse:
      return std::optional<Listener>();
    case BindOutcome::NoIpv6:
    case BindOutcome::Failed:
      return Err(SourceError::Offline{});
  }
  if (!with_ipv6) return std::optional<Listener>(Listener(std::move(first)));

  tcp::acceptor second(executor);
  switch (bind_one(
      second, tcp::endpoint(asio::ip::address_v6::loopback(), first.local_endpoint().port()))) {
    case BindOutcome::Bound:
      return std::optional<Listener>(Listener(std::move(first), std::move(second)));
    case BindOutcome::InUse:
      return std::optional<Listener>();
    case BindOutcome::NoIpv6:
      return std::optional<Listener>(Listener(std::move(first)));
    case BindOutcome::Failed:
      break;
  }
  return Err(SourceError::Offline{});
}

orvel_core::Result<SecretText, SourceError> callback_of_head(std::string_view head) {
  if (!orvel_text::valid_utf8(head)) return Err(SourceError::Protocol{});
  std::string_view rest = head;
  const auto next_line = [&rest] {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };

  const auto [method, target] = request_words(next_line());
  if (method != "GET" || target.empty() || target.front() != '/')
    return Err(SourceError::Protocol{});
  if (target.size() > 1 && target[1] == '/') return Err(SourceError::Protocol{});

  std::optional<std::string_view> host;
  while (!rest.empty()) {
    // Lines past the head count too: a pipelined request's Host is a second one.
    const std::string_view line = next_line();
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !orvel_text::ascii_iequals(line.substr(0, colon), "host")) continue;
    if (host) return Err(SourceError::Protocol{});
    host = orvel_core::unicode::trim(line.substr(colon + 1));
  }
  if (!host || host->find_first_of("@/?#") != std::string_view::npos)
    return Err(SourceError::Protocol{});

  std::string url;
  url.reserve(7 + host->size() + target.size());
  orvel_core::WipeOnExit wipe_url(url);
  url.append("http://").append(*host).append(target);
  return SecretText(url);
}

asio::awaitable<orvel_core::Result<SecretText, SourceError>> read_callback(Connection& connection) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, kCallbackTimeout);
  auto outcome =
      co_await (read_head(connection) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return Err(SourceError::Protocol{});
  co_return std::move(std::get<0>(outcome));
}

std::string response_of(std::string_view page) {
  std::string out;
  out.append("HTTP/1.1 ")
      .append(page == kNotWaitingPage ? "404 Not Found" : "200 OK")
      .append("\r\n");
  out.append("Cache-Control: no-store\r\n");
  out.append("Connection: close\r\n");
  out.append("Content-Type: text/plain; charset=utf-8\r\n");
  out.append("Content-Length: ").append(std::to_string(page.size())).append("\r\n");
  out.append("\r\n");
  out.append(page);
  return out;
}

asio::awaitable<void> respond(Connection& connection, std::string_view page) {
  const std::string response = response_of(page);
  // A browser that went away changes nothing for the caller.
  co_await asio::async_write(connection, asio::buffer(response),
                             asio::as_tuple(asio::use_awaitable));
}

}  // namespace source_gmail::oauth
