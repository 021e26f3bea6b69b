// The connections of the loopback doors: plain TCP, each served by the
// common HTTP driver (drive.hpp) on a task of its own.

#include "orvel_server/connections/serve.hpp"

#include <boost/asio/post.hpp>

#include <atomic>

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_server/connections/drive.hpp"
#include "orvel_server/connections/head.hpp"
#include "orvel_server/connections/upgrade.hpp"

namespace orvel_server::connections {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using drive::Link;
using Plain = Link<beast::tcp_stream>;

namespace {

asio::awaitable<bool> take_over(Plain& link, const http::Request& head, http::Upgraded run, Ending& ending) {
  // Arguments of coroutines are named: GCC 12 copies a temporary one
  // bytewise.
  tcp::socket raw = link.stream.release_socket();
  co_await upgrade(std::move(raw), head, std::move(run), ending);
  co_return true;
}

// One connection: requests one after the other until it ends.
asio::awaitable<void> connection(tcp::socket accepted, std::shared_ptr<Place> place,
                                 std::shared_ptr<const http::Handler> router, std::shared_ptr<Ending> ending,
                                 Settings settings) {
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
  auto link = std::make_shared<Plain>(settings.read_limit, std::move(socket));
  ending->set(ex, [weak = std::weak_ptr<Plain>(link)] {
    if (auto l = weak.lock()) {
      beast::error_code ec;
      l->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      l->stream.socket().cancel(ec);
    }
  });
  co_await drive::requests<beast::tcp_stream>(link, std::move(place), *router, ending, settings, &take_over);
  beast::error_code ec;
  link->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  link->stream.close();
}

}  // namespace

Head read_head(std::string_view bytes, std::size_t limit) {
  auto parser = drive::head_parser(limit);
  // The connection's read buffer holds at most `limit` bytes.
  const std::string_view window = bytes.substr(0, limit);
  beast::error_code ec;
  std::size_t used = 0;
  while (!ec && !parser->is_header_done()) {
    const std::size_t n = parser->put(asio::buffer(window.data() + used, window.size() - used), ec);
    used += n;
    if (ec == bhttp::error::need_more) {
      if (window.size() == bytes.size()) return {};
      ec = bhttp::error::buffer_overflow;
    } else if (!ec && n == 0) {
      return {};
    }
  }
  Head out;
  if (ec) {
    out.refusal = drive::refusal(ec, *parser);
    return out;
  }
  out.request = drive::request_of(parser->get());
  return out;
}

namespace {

// Waits until the drain signal is true or its sender is gone.
asio::awaitable<void> drained(orvel_core::task::WatchReceiver<bool>& drain) {
  for (;;) {
    if (drain.borrow_and_update()) co_return;
    auto changed = co_await drain.async_changed();
    if (!changed) co_return;
  }
}

}  // namespace

asio::awaitable<void> serve(tcp::acceptor listener, http::Handler router, std::shared_ptr<Places> places,
                            orvel_core::task::WatchReceiver<bool> drain, std::size_t door, Settings settings) {
  auto shared_router = std::make_shared<const http::Handler>(std::move(router));
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(listener));
  // Each connection gets a strand of its own over the listener's context.
  const asio::any_io_executor ex = acceptor->get_executor();
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  orvel_core::task::JoinSet<void> tasks;
  std::vector<std::weak_ptr<Ending>> endings;

  // The drain signal cancels the waiting accept, on this task's strand.
  auto draining = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<tcp::acceptor> weak_acceptor = acceptor;
  auto watcher = orvel_core::task::spawn(
      ex, [](orvel_core::task::WatchReceiver<bool> drain, std::shared_ptr<std::atomic<bool>> draining,
             std::weak_ptr<tcp::acceptor> acceptor, asio::any_io_executor here) -> asio::awaitable<void> {
        co_await drained(drain);
        draining->store(true);
        asio::post(here, [acceptor] {
          if (auto a = acceptor.lock()) {
            beast::error_code ignored;
            a->cancel(ignored);
          }
        });
      }(std::move(drain), draining, weak_acceptor, here));
  struct StopWatching {
    orvel_core::task::JoinHandle<void>& watcher;
    ~StopWatching() { watcher.abort(); }
  } stop_watching{watcher};

  while (!draining->load()) {
    auto [ec, socket] = co_await acceptor->async_accept(as_tuple(use_awaitable));
    while (tasks.try_join_next()) {
    }
    std::erase_if(endings, [](const auto& w) { return w.expired(); });
    if (draining->load()) break;
    if (ec) {
      // Out of descriptors or a passing network error: give up one
      // connection that has not signed in, and wait a moment rather than
      // spin.
      places->pool(door)->give_up_one();
      co_await orvel_core::task::sleep(std::chrono::milliseconds(100));
      continue;
    }
    // Small frames go out at once: a reply followed by a notice would
    // otherwise wait for the client's delayed acknowledgement.
    beast::error_code no_delay;
    socket.set_option(asio::ip::tcp::no_delay(true), no_delay);
    auto ending = std::make_shared<Ending>();
    auto place = places->admit(door, [ending] { ending->end(); });
    if (!place) {
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    endings.push_back(ending);
    tasks.spawn(ex, connection(std::move(socket), std::move(place), shared_router, ending, settings));
  }

  beast::error_code ignored;
  acceptor->close(ignored);
  for (auto& w : endings)
    if (auto e = w.lock()) e->drain();
  for (;;) {
    auto done = co_await tasks.async_join_next();
    if (!done) break;
  }
}

}  // namespace orvel_server::connections
