#include "source_imap/facts/io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace source_imap::facts {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// The peer's close reads as the end of the stream, with or without a TLS
// goodbye.
std::pair<error_code, std::size_t> ended(error_code ec, std::size_t n) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return {error_code{}, 0};
  return {ec, n};
}

template <class Stream>
asio::awaitable<std::pair<error_code, std::size_t>> read_from(Stream& s, std::span<char> into) {
  auto [ec, n] = co_await s.async_read_some(asio::buffer(into.data(), into.size()),
                                            asio::as_tuple(asio::use_awaitable));
  co_return ended(ec, n);
}

template <class Stream>
asio::awaitable<error_code> write_to(Stream& s, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

class SocketIo final : public Io {
 public:
  explicit SocketIo(asio::ip::tcp::socket& socket) : socket_(socket) {}
  asio::awaitable<std::pair<error_code, std::size_t>> read_some(std::span<char> into) override {
    return read_from(socket_, into);
  }
  asio::awaitable<error_code> write(std::string_view bytes) override {
    return write_to(socket_, bytes);
  }
  // Writes go straight to the socket.
  asio::awaitable<error_code> flush() override { co_return error_code{}; }

 private:
  asio::ip::tcp::socket& socket_;
};

class TlsIo final : public Io {
 public:
  TlsIo(std::shared_ptr<asio::ssl::context> context, TlsStream stream)
      : context_(std::move(context)), stream_(std::move(stream)) {}
  asio::awaitable<std::pair<error_code, std::size_t>> read_some(std::span<char> into) override {
    return read_from(stream_, into);
  }
  asio::awaitable<error_code> write(std::string_view bytes) override {
    return write_to(stream_, bytes);
  }
  // async_write hands every record to the socket before it completes.
  asio::awaitable<error_code> flush() override { co_return error_code{}; }

 private:
  std::shared_ptr<asio::ssl::context> context_;
  TlsStream stream_;
};

}  // namespace

std::unique_ptr<Io> socket_io(asio::ip::tcp::socket& socket) {
  return std::make_unique<SocketIo>(socket);
}

std::unique_ptr<Io> tls_io(std::shared_ptr<asio::ssl::context> context, TlsStream stream) {
  return std::make_unique<TlsIo>(std::move(context), std::move(stream));
}

}  // namespace source_imap::facts
