// The TLS connections: Beast's SSL stream over the same TCP stream the
// plain connections use, served by the common HTTP driver (drive.hpp).

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "orvel_server/connections/drive.hpp"
#include "orvel_server/connections/secure.hpp"

namespace orvel_server::connections {

namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using Stream = beast::ssl_stream<beast::tcp_stream>;
using Secure = drive::Link<Stream>;

namespace {

// The close_notify of a graceful end is given this long.
constexpr auto kGoodbye = std::chrono::seconds(2);

asio::awaitable<bool> decline(Secure&, const http::Request&, http::Upgraded, Ending&) { co_return false; }

}  // namespace

asio::awaitable<void> serve_secure(tcp::socket accepted, ssl::context& context, std::shared_ptr<Place> place,
                                   Secured secured, std::shared_ptr<Ending> ending,
                                   std::chrono::steady_clock::duration handshake, Settings settings) {
  auto ex = co_await asio::this_coro::executor;
  // The socket moves to this task's executor, so that its timers and ours
  // run on one strand.
  tcp::socket socket(ex);
  {
    beast::error_code ec;
    const auto protocol = accepted.local_endpoint(ec).protocol();
    if (ec) co_return;
    socket.assign(protocol, accepted.release(), ec);
    if (ec) co_return;
  }
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto link = std::make_shared<Secure>(settings.read_limit, std::move(socket), context);
  ending->set(ex, [weak = std::weak_ptr<Secure>(link)] {
    if (auto l = weak.lock()) {
      beast::error_code ec;
      drive::lowest(l->stream).socket().shutdown(tcp::socket::shutdown_both, ec);
      drive::lowest(l->stream).socket().cancel(ec);
    }
  });
  auto& timed = drive::lowest(link->stream);
  if (!ending->ended()) {
    timed.expires_after(handshake);
    auto [ec] = co_await link->stream.async_handshake(ssl::stream_base::server, as_tuple(use_awaitable));
    timed.expires_never();
    if (!ec && !ending->ended()) {
      const http::Handler router = secured(link->stream.native_handle());
      co_await drive::requests<Stream>(link, std::move(place), router, ending, settings, &decline);
      if (!ending->ended()) {
        timed.expires_after(kGoodbye);
        auto [shut] = co_await link->stream.async_shutdown(as_tuple(use_awaitable));
        (void)shut;
      }
    }
  }
  timed.close();
}

}  // namespace orvel_server::connections
