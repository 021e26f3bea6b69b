#include "source_gmail/discover/dns/resolver.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <utility>

#include "orvel_core/task/runtime.hpp"
#include "orvel_domain/hosts.hpp"

namespace source_gmail::discover::dns {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Found = orvel_core::Result<std::vector<Record>, Fail>;

constexpr std::size_t kUdpBuffer = 4096;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

Resolver::Servers on_port_53(const std::vector<asio::ip::address>& addresses) {
  Resolver::Servers out;
  out.reserve(addresses.size());
  for (const auto& a : addresses) out.emplace_back(a, kNameServerPort);
  return out;
}

// The answer over TCP to the same server: a two-byte length, then the
// message, both ways.
asio::awaitable<std::optional<Bytes>> over_tcp(const udp::endpoint& server, const Bytes& query) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(tcp::endpoint(server.address(), server.port()), kAwait);
  if (ec) co_return std::nullopt;
  // The two-byte length, then the message, in one buffer sized once.
  Bytes out(query.size() + 2);
  out[0] = static_cast<std::uint8_t>(query.size() >> 8);
  out[1] = static_cast<std::uint8_t>(query.size());
  std::copy(query.begin(), query.end(), out.begin() + 2);
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(out), kAwait);
  if (wec) co_return std::nullopt;
  std::uint8_t len[2] = {};
  auto [lec, ln] = co_await asio::async_read(s, asio::buffer(len), kAwait);
  if (lec) co_return std::nullopt;
  Bytes answer(static_cast<std::size_t>((len[0] << 8) | len[1]), 0);
  if (!answer.empty()) {
    auto [rec, rn] = co_await asio::async_read(s, asio::buffer(answer), kAwait);
    if (rec) co_return std::nullopt;
  }
  co_return answer;
}

// One server asked once: one datagram, and one TCP exchange when its answer
// is truncated.
asio::awaitable<Found> exchange(const udp::endpoint& server, const Bytes& query, const std::string& name,
                                std::uint16_t type) {
  using orvel_core::Err;
  udp::socket s(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  const udp protocol = server.address().is_v4() ? udp::v4() : udp::v6();
  s.open(protocol, ec);
  if (!ec) s.bind(udp::endpoint(protocol, 0), ec);
  if (!ec) s.connect(server, ec);  // only this server's datagrams come in
  if (ec) co_return Err(Fail::Unanswered);
  auto [sec, sn] = co_await s.async_send(asio::buffer(query), kAwait);
  if (sec) co_return Err(Fail::Unanswered);
  Bytes answer(kUdpBuffer, 0);
  auto [rec, rn] = co_await s.async_receive(asio::buffer(answer), kAwait);
  if (rec) co_return Err(Fail::Unanswered);
  answer.resize(rn);
  if (!wire::header(answer, query)) co_return Err(Fail::Unanswered);
  if (!(answer[2] & 0x02)) co_return wire::records(answer, query, name, type);
  auto whole = co_await over_tcp(server, query);
  if (!whole) co_return Err(Fail::Unanswered);
  co_return wire::records(*whole, query, name, type);
}

}  // namespace

Resolver::Resolver() = default;

Resolver::Resolver(Servers servers) { (void)servers_.set(std::move(servers)); }

asio::awaitable<const Resolver::Servers*> Resolver::servers() {
  co_return co_await servers_.async_get_or_init([]() -> asio::awaitable<Servers> {
    orvel_core::task::Runtime* rt = orvel_core::task::Runtime::current();
    if (!rt) co_return on_port_53(wire::resolvers());
    try {
      // The file read and the scoped-address lookups block.
      auto job = [] { return wire::resolvers(); };
      co_return on_port_53(co_await orvel_core::task::spawn_blocking(rt->blocking_pool(), std::move(job)));
    } catch (const std::exception&) {
      co_return Servers{};  // a reading that failed or was cut short lists nobody
    }
  });
}

asio::awaitable<Found> Resolver::query(std::string name, std::uint16_t type) {
  using namespace asio::experimental::awaitable_operators;
  using orvel_core::Err;
  std::optional<std::string> host = orvel_domain::ascii_host(name);
  if (!host) co_return Err(Fail::Absent);
  const Servers& list = *co_await servers();
  std::optional<Bytes> q = wire::question(*host, type);
  if (!q) co_return Err(Fail::Absent);
  const auto deadline = std::chrono::steady_clock::now() + kQueryBudget;
  auto ex = co_await asio::this_coro::executor;
  const std::size_t n = list.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    asio::steady_timer limit(ex, left / static_cast<long>(n - i));
    auto got = co_await (exchange(list[i], *q, *host, type) || limit.async_wait(asio::use_awaitable));
    if (got.index() != 0) continue;  // out of time: abandoned, its sockets closed
    Found& found = std::get<0>(got);
    if (found || found.error() == Fail::Absent) co_return std::move(found);
  }
  co_return Err(Fail::Unanswered);
}

}  // namespace source_gmail::discover::dns
