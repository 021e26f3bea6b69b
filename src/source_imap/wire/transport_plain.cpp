#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "source_imap/wire/transport.hpp"

namespace source_imap::wire {

namespace {

namespace asio = boost::asio;

// Over a socket (owned) or a socket reference (borrowed).
template <class Socket>
class Plain final : public Transport {
 public:
  explicit Plain(Socket socket) : socket_(std::forward<Socket>(socket)) {}

  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(std::span<char> into) override {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, n};
  }

  asio::awaitable<boost::system::error_code> write(std::string_view bytes) override {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  }

  void cancel() noexcept override {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }

 private:
  Socket socket_;
};

}  // namespace

std::unique_ptr<Transport> plain_transport(asio::ip::tcp::socket socket) {
  return std::make_unique<Plain<asio::ip::tcp::socket>>(std::move(socket));
}

std::unique_ptr<Transport> borrowed_transport(asio::ip::tcp::socket& socket) {
  return std::make_unique<Plain<asio::ip::tcp::socket&>>(socket);
}

}  // namespace source_imap::wire
