#include "source_imap/wire/stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl/error.hpp>

#include "orvel_core/secret.hpp"

namespace source_imap::wire {

namespace {

constexpr std::size_t kReadChunk = 16384;

StreamError classify(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated ||
      ec == boost::asio::error::connection_reset) {
    return {StreamError::Kind::Closed, {}};
  }
  if (ec.category() == boost::asio::error::get_ssl_category()) return {StreamError::Kind::Tls, {}};
  return {StreamError::Kind::Io, {}};
}

}  // namespace

orvel_source::SourceError transport(StreamError error) {
  using orvel_source::SourceError;
  switch (error.kind) {
    case StreamError::Kind::Closed:
    case StreamError::Kind::Io:
      return SourceError::Offline{};
    case StreamError::Kind::Tls:
      return SourceError::Tls{};
    case StreamError::Kind::Client:
      if (error.client.kind == ClientError::Kind::TooLong) return SourceError::Limit{};
      return SourceError::Protocol{};
  }
  return SourceError::Protocol{};
}

Stream::Stream(std::unique_ptr<Transport> transport) : transport_(std::move(transport)), buffer_(kReadChunk) {}

Stream::~Stream() = default;

boost::asio::awaitable<Pulled> Stream::next(StreamState& state) {
  for (;;) {
    Step step = state.next();
    if (auto* out = std::get_if<Output>(&step)) {
      // Wiped on every way out, also when a cancelled write throws.
      struct Wipe {
        Output& o;
        ~Wipe() {
          if (o.secret) orvel_core::wipe_bytes(o.bytes.data(), o.bytes.size());
        }
      } wipe{*out};
      const boost::system::error_code ec = co_await transport_->write(out->bytes);
      if (ec) co_return classify(ec);
      continue;
    }
    if (std::holds_alternative<NeedInput>(step)) {
      auto [ec, n] = co_await transport_->read_some(std::span<char>(buffer_));
      if (ec) co_return classify(ec);
      if (n == 0) co_return StreamError{StreamError::Kind::Closed, {}};
      state.enqueue_input(std::string_view(buffer_.data(), n));
      continue;
    }
    if (auto* count = std::get_if<ByteCount>(&step)) co_return *count;
    if (auto* event = std::get_if<Event>(&step)) co_return std::move(*event);
    co_return StreamError{StreamError::Kind::Client, std::move(std::get<ClientError>(step))};
  }
}

boost::asio::awaitable<std::optional<Pulled>> next_before(Stream& stream, StreamState& state,
                                                          std::chrono::steady_clock::time_point deadline) {
  namespace asio = boost::asio;
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_at(deadline);
  // Whichever ends first; the other is cancelled.
  auto [order, thrown, pulled, expired] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, stream.next(state), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)expired;
  if (order[0] == 1) co_return std::nullopt;
  if (thrown) std::rethrow_exception(thrown);
  co_return std::move(pulled);
}

}  // namespace source_imap::wire
