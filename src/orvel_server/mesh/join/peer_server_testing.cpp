#include "orvel_server/mesh/join/peer_server_testing.hpp"

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace orvel_server::mesh::join::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A request body already read whole.
class Held : public http::Body::Source {
 public:
  explicit Held(std::string bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<http::Body::Chunk> next(std::chrono::steady_clock::duration) override {
    if (done_ || bytes_.empty()) {
      done_ = true;
      co_return http::Body::Chunk{http::Body::Chunk::Kind::End, {}};
    }
    done_ = true;
    co_return http::Body::Chunk{http::Body::Chunk::Kind::Data, std::move(bytes_)};
  }

 private:
  std::string bytes_;
  bool done_ = false;
};

}  // namespace

// The connections' frames go with the context, before what they use.
struct PeerServer::State {
  std::optional<tls::ServerConfig> config;
  PeerHandler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  asio::awaitable<void> session(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), config->context());
    auto [shaken] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (shaken) co_return;
    const auto proved = tls::proven_key(stream.native_handle());
    boost::system::error_code ec;
    const auto from = beast::get_lowest_layer(stream).socket().remote_endpoint(ec).address();
    beast::flat_buffer buffer;
    for (;;) {
      beast::http::request<beast::http::string_body> req;
      auto [read, n] = co_await beast::http::async_read(stream, buffer, req, kTuple);
      if (read) co_return;
      http::Request r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& field : req) r.headers.add(field.name_string(), field.value());
      r.body = http::Body(std::make_shared<Held>(std::move(req.body())));
      http::Answer answer = co_await handler(std::move(r), proved, from);
      beast::http::response<beast::http::string_body> res{static_cast<beast::http::status>(answer.status), 11};
      for (const auto& field : answer.headers.fields()) res.set(field.name, field.value);
      res.body() = std::move(answer.body);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [written, m] = co_await beast::http::async_write(stream, res, kTuple);
      if (written || !req.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

PeerServer::PeerServer(const tls::Own& own, PeerHandler handler) : state_(std::make_unique<State>()) {
  auto config = tls::listener(own);
  if (!config) return;
  state_->config.emplace(std::move(*config));
  state_->handler = std::move(handler);
  boost::system::error_code ec;
  state_->acceptor.open(tcp::v4(), ec);
  if (!ec) state_->acceptor.bind({asio::ip::make_address("127.0.0.1"), 0}, ec);
  if (!ec) state_->acceptor.listen(16, ec);
  if (ec) return;
  state_->port = state_->acceptor.local_endpoint(ec).port();
  asio::co_spawn(state_->io, state_->accept(), asio::detached);
  state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

PeerServer::~PeerServer() {
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

bool PeerServer::ok() const { return state_->port != 0; }

std::uint16_t PeerServer::port() const { return state_->port; }

std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(tcp::v4(), ec);
  a.bind({asio::ip::make_address("127.0.0.1"), 0}, ec);
  return a.local_endpoint(ec).port();
}

}  // namespace orvel_server::mesh::join::testing
