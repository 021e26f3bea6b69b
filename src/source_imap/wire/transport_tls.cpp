#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "source_imap/wire/transport.hpp"

namespace source_imap::wire {

namespace {

namespace asio = boost::asio;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

class Tls final : public Transport {
 public:
  explicit Tls(TlsStream stream) : stream_(std::move(stream)) {}

  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(std::span<char> into) override {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(into.data(), into.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, n};
  }

  asio::awaitable<boost::system::error_code> write(std::string_view bytes) override {
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  }

  void cancel() noexcept override {
    boost::system::error_code ignored;
    stream_.next_layer().cancel(ignored);
  }

 private:
  TlsStream stream_;
};

}  // namespace

std::unique_ptr<Transport> tls_transport(TlsStream stream) { return std::make_unique<Tls>(std::move(stream)); }

}  // namespace source_imap::wire
