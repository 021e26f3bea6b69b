#include "source_imap/wire/stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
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

// What a step that needs no read or write gives.
std::optional<Pulled> settled(Step& step) {
  if (auto* count = std::get_if<ByteCount>(&step)) return Pulled(*count);
  if (auto* event = std::get_if<Event>(&step)) return Pulled(std::move(*event));
  if (auto* error = std::get_if<ClientError>(&step)) {
    return Pulled(StreamError{StreamError::Kind::Client, std::move(*error)});
  }
  return std::nullopt;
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

boost::asio::awaitable<Pulled> Stream::next(StreamState& state) { return drive(state, nullptr, std::nullopt); }

boost::asio::awaitable<Pulled> Stream::drive(StreamState& state, const bool* passed, std::optional<Step> first) {
  for (;;) {
    Step step = first ? std::move(*first) : state.next();
    first.reset();
    if ((std::holds_alternative<Output>(step) || std::holds_alternative<NeedInput>(step)) && passed && *passed) {
      co_return StreamError{StreamError::Kind::Io, {}};
    }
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
    co_return *settled(step);
  }
}

boost::asio::awaitable<std::optional<Pulled>> next_before(Stream& stream, StreamState& state,
                                                          std::chrono::steady_clock::time_point deadline) {
  namespace asio = boost::asio;
  if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
  // Events already decoded need no timer.
  Step first = state.next();
  if (std::optional<Pulled> ready = settled(first)) co_return std::move(*ready);
  // The timer cancels the transport's pending operation when the time
  // passes; no task is spawned, so a pull costs one timer and nothing more.
  struct Limit {
    Transport* transport;
    bool passed = false;
  };
  auto limit = std::make_shared<Limit>(Limit{stream.transport_.get()});
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  timer.async_wait([limit](const boost::system::error_code& ec) {
    if (ec || limit->transport == nullptr) return;
    limit->passed = true;
    limit->transport->cancel();
  });
  struct Disarm {
    Limit& l;
    ~Disarm() { l.transport = nullptr; }
  } disarm{*limit};
  Pulled pulled = co_await stream.drive(state, &limit->passed, std::move(first));
  if (limit->passed && std::holds_alternative<StreamError>(pulled)) co_return std::nullopt;
  co_return std::move(pulled);
}

}  // namespace source_imap::wire
