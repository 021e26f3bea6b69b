// The service's WebSocket over Beast. One reader task per socket moves the
// client's messages into a channel of one, so the connection's own task can
// wait on them beside its other work; sends happen in the connection's task.
// Both run on the connection's executor (a strand), as Beast requires.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "orvel_server/connections/upgrade.hpp"

namespace orvel_server::connections {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Message = http::WebSocket::Message;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;

namespace {

struct Core {
  explicit Core(asio::ip::tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  // Notes of pings and pongs heard, while the reader runs.
  std::optional<orvel_core::task::Sender<Message>> notes;

  void close() {
    beast::error_code ec;
    ws.next_layer().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    ws.next_layer().close();
  }
};

asio::awaitable<void> read_loop(std::shared_ptr<Core> core, orvel_core::task::Sender<Message> tx) {
  for (;;) {
    auto [ec, n] = co_await core->ws.async_read(core->buffer, as_tuple(use_awaitable));
    Message m;
    if (ec == websocket::error::closed) {
      m.kind = Message::Kind::Close;
    } else if (ec) {
      m.kind = Message::Kind::Failed;
    } else {
      m.kind = core->ws.got_text() ? Message::Kind::Text : Message::Kind::Binary;
      m.data = beast::buffers_to_string(core->buffer.data());
    }
    core->buffer.consume(core->buffer.size());
    const bool last = ec.failed();
    auto sent = co_await tx.async_send(std::move(m));
    if (!sent || last) break;
  }
  core->notes.reset();
}

// One message of the connection's task, or the error that stopped it.
asio::awaitable<beast::error_code> write_one(Core& c, Message& m) {
  beast::error_code ec;
  switch (m.kind) {
    case Message::Kind::Text:
    case Message::Kind::Binary: {
      c.ws.text(m.kind == Message::Kind::Text);
      auto [e, n] = co_await c.ws.async_write(asio::buffer(m.data), as_tuple(use_awaitable));
      ec = e;
      break;
    }
    case Message::Kind::Ping: {
      auto [e] = co_await c.ws.async_ping(websocket::ping_data(m.data.substr(0, 125)), as_tuple(use_awaitable));
      ec = e;
      break;
    }
    case Message::Kind::Pong: {
      auto [e] = co_await c.ws.async_pong(websocket::ping_data(m.data.substr(0, 125)), as_tuple(use_awaitable));
      ec = e;
      break;
    }
    default:
      ec = asio::error::invalid_argument;
  }
  co_return ec;
}

class Socket final : public http::WebSocket {
 public:
  Socket(std::shared_ptr<Core> core, orvel_core::task::Receiver<Message> rx)
      : core_(std::move(core)), rx_(std::move(rx)) {}
  ~Socket() override { core_->close(); }

  orvel_core::task::Receiver<Message>& incoming() override { return rx_; }

  asio::awaitable<bool> send(Message message, std::chrono::steady_clock::duration limit) override {
    // Named before it is awaited: GCC 12 mishandles a capturing temporary
    // in a co_await.
    auto op = [&]() { return write_one(*core_, message); };
    co_return co_await timed(limit, std::move(op));
  }

  asio::awaitable<bool> close(std::uint16_t code, std::chrono::steady_clock::duration limit) override {
    auto op = [this, code]() -> asio::awaitable<beast::error_code> {
      auto [ec] = co_await core_->ws.async_close(websocket::close_reason(code), as_tuple(use_awaitable));
      co_return ec;
    };
    co_return co_await timed(limit, std::move(op));
  }

 private:
  // Runs the operation; a timer that runs out first closes the socket, which
  // ends the operation (and the socket) at once.
  template <class Op>
  asio::awaitable<bool> timed(std::chrono::steady_clock::duration limit, Op op) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, limit);
    auto late = std::make_shared<bool>(false);
    timer->async_wait([weak = std::weak_ptr<Core>(core_), late](beast::error_code ec) {
      if (ec) return;
      *late = true;
      if (auto c = weak.lock()) c->close();
    });
    const beast::error_code ec = co_await op();
    timer->cancel();
    co_return !ec && !*late;
  }

  std::shared_ptr<Core> core_;
  orvel_core::task::Receiver<Message> rx_;
};

}  // namespace

asio::awaitable<void> upgrade(asio::ip::tcp::socket socket, const http::Request& request, http::Upgraded run,
                              Ending& ending) {
  auto ex = co_await asio::this_coro::executor;
  auto core = std::make_shared<Core>(std::move(socket));
  ending.set(ex, [weak = std::weak_ptr<Core>(core)] {
    if (auto c = weak.lock()) c->close();
  });

  beast::http::request<beast::http::empty_body> head;
  head.method_string(request.method);
  head.target(request.target);
  head.version(request.version);
  for (const auto& f : request.headers.fields()) head.insert(f.name, f.value);

  auto& ws = core->ws;
  ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
  ws.read_message_max(http::WebSocket::kMessageLimit);
  auto [ec] = co_await ws.async_accept(head, as_tuple(use_awaitable));
  if (ec) co_return;

  auto [tx, rx] = orvel_core::task::channel<Message>(1);
  core->notes.emplace(tx);
  ws.control_callback([c = core.get()](websocket::frame_type kind, beast::string_view) {
    if (!c->notes || kind == websocket::frame_type::close) return;
    Message note;
    note.kind = kind == websocket::frame_type::ping ? Message::Kind::Ping : Message::Kind::Pong;
    (void)c->notes->try_send(std::move(note));
  });
  asio::co_spawn(ex, read_loop(core, std::move(tx)), asio::detached);
  co_await run(std::make_unique<Socket>(core, std::move(rx)));
}

}  // namespace orvel_server::connections
