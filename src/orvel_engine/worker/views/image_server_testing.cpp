#include "orvel_engine/worker/views/image_server_testing.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <map>
#include <mutex>
#include <thread>

namespace orvel_engine::worker::image_testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;

struct ImageServer::State {
  explicit State(const orvel_testing::TestAuthority& ca) : ctx(ssl::context::tls_server) {
    boost::system::error_code ec;
    ctx.use_certificate_chain_file(ca.server_pem().string(), ec);
    ok = !ec;
    ctx.use_private_key_file(ca.server_key().string(), ssl::context::pem, ec);
    ok = ok && !ec;
    acceptor.open(asio::ip::tcp::v4(), ec);
    acceptor.bind({asio::ip::make_address("127.0.0.1"), 0}, ec);
    ok = ok && !ec;
    acceptor.listen(16, ec);
    ok = ok && !ec;
    port = acceptor.local_endpoint(ec).port();
    thread = std::thread([this] { serve(); });
  }
  ~State() {
    stop = true;
    // Wakes the accept.
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    thread.join();
  }

  void serve() {
    while (!stop) {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec || stop) continue;
      beast::ssl_stream<asio::ip::tcp::socket> stream(std::move(socket), ctx);
      stream.handshake(ssl::stream_base::server, ec);
      if (ec) continue;
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(stream, buffer, req, ec);
      if (ec) continue;
      const std::string path(req.target());
      std::function<Response()> answer;
      {
        std::lock_guard lock(mu);
        ++asked[path];
        if (auto it = routes.find(path); it != routes.end()) answer = it->second;
      }
      Response res = answer ? answer() : ImageServer::status(http::status::not_found);
      res.version(11);
      res.set(http::field::connection, "close");
      if (!res.has_content_length() && !res.chunked()) res.prepare_payload();
      http::write(stream, res, ec);
      stream.shutdown(ec);
    }
  }

  asio::io_context io;
  ssl::context ctx;
  asio::ip::tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  bool ok = false;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<std::string, std::function<Response()>> routes;
  std::map<std::string, int> asked;
  std::thread thread;
};

ImageServer::ImageServer(const orvel_testing::TestAuthority& ca) : state_(std::make_unique<State>(ca)) {}

ImageServer::~ImageServer() = default;

bool ImageServer::ok() const { return state_->ok; }

std::string ImageServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

void ImageServer::route(std::string path, std::function<Response()> answer) {
  std::lock_guard lock(state_->mu);
  state_->routes[std::move(path)] = std::move(answer);
}

int ImageServer::asked(const std::string& path) {
  std::lock_guard lock(state_->mu);
  return state_->asked[path];
}

Response ImageServer::status(http::status s, std::string body) {
  Response r{s, 11};
  r.body() = std::move(body);
  return r;
}

Response ImageServer::redirect(std::string location, http::status s) {
  Response r{s, 11};
  r.set(http::field::location, location);
  return r;
}

}  // namespace orvel_engine::worker::image_testing
