#include "orlun/tunnel/relay.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <span>
#include <utility>

#include "orlun/protocol/bridge.hpp"
#include "orlun/protocol/names.hpp"
#include "orlun/tunnel/pipe.hpp"
#include "orlun/tunnel/tls_server.hpp"
#include "orvel_core/task/select.hpp"

namespace orlun::tunnel {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using tcp = asio::ip::tcp;
using protocol::bridge::ClientMessage;

std::string ChannelError::text() const {
  if (kind == Kind::Connect) return "upstream connect failed: " + error.text;
  return error.text;
}

std::string_view ChannelError::reset_code() const {
  namespace codes = protocol::bridge::codes;
  return kind == Kind::Connect ? codes::kUpstreamConnectFailed : codes::kUpstreamIoError;
}

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A channel's failure, thrown inside the channel's coroutines and caught at
// its top; nothing else throws it and it never leaves this file.
struct Failed {
  ChannelError error;
};

[[noreturn]] void fail(ChannelError::Kind kind, IoError error) {
  throw Failed{ChannelError{kind, std::move(error)}};
}
[[noreturn]] void fail_io(IoError error) {
  fail(ChannelError::Kind::Io, std::move(error));
}

IoError io(const boost::system::error_code& ec) {
  return IoError{ec, ec.message()};
}

// A wait that ended because the task is being cancelled unwinds as
// cancellation, never as a failure of the connection (which would be told).
void unwind_if_cancelled(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

IoError bridge_closed() {
  return IoError::of(std::errc::io_error, "bridge closed");
}

// Runs both at once; the first to fail ends the other where it stands and
// its failure is the one thrown. Returns once both have ended well.
asio::awaitable<void> both(asio::awaitable<void> a, asio::awaitable<void> b) {
  const auto ex = co_await asio::this_coro::executor;
  auto ran = co_await asio::experimental::make_parallel_group(
                 asio::co_spawn(ex, std::move(a), asio::deferred),
                 asio::co_spawn(ex, std::move(b), asio::deferred))
                 .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  const std::array<std::size_t, 2>& order = std::get<0>(ran);
  const std::exception_ptr errors[2] = {std::get<1>(ran), std::get<2>(ran)};
  if (errors[order[0]]) std::rethrow_exception(errors[order[0]]);
  if (errors[order[1]]) std::rethrow_exception(errors[order[1]]);
}

// The visitor's bytes from the inbound queue into the pipe toward the TLS
// server; the end of the visitor's stream, or of the queue, ends the pipe.
asio::awaitable<void> inbound_writer(InboundReceiver inbound, pipe::Writer toward_tls) {
  for (;;) {
    auto item = co_await inbound.async_recv();
    if (!item || std::holds_alternative<Inbound::End>(item->v)) break;
    const auto& bytes = std::get<Inbound::Data>(item->v).bytes;
    auto wrote = co_await toward_tls.write_all(bytes);
    // The TLS side is gone: later items are dropped once this queue goes.
    if (!wrote) co_return;
  }
  toward_tls.shutdown();
}

// The TLS server's records toward the bridge as data frames, then "end".
asio::awaitable<void> bridge_pump(pipe::Reader from_tls, DataSender outbound, std::uint32_t conn) {
  std::vector<std::uint8_t> buffer(kFrameBytes);
  for (;;) {
    const std::size_t n = co_await from_tls.read(buffer);
    if (n == 0) {
      Message end = control(ClientMessage(ClientMessage::End{conn}));
      auto sent = co_await outbound.async_send(std::move(end));
      if (!sent) fail_io(bridge_closed());
      co_return;
    }
    Message frame = data(conn, std::span<const std::uint8_t>(buffer.data(), n));
    auto sent = co_await outbound.async_send(std::move(frame));
    if (!sent) fail_io(bridge_closed());
  }
}

// A TCP connection to `target`: each address it names in turn until one
// answers.
asio::awaitable<tcp::socket> connect_target(const std::string& target) {
  const auto ex = co_await asio::this_coro::executor;
  const auto parsed = protocol::names::parse_target(target);
  if (!parsed)
    fail(ChannelError::Kind::Connect,
         IoError::of(std::errc::invalid_argument, "invalid socket address"));
  std::vector<tcp::endpoint> addresses;
  boost::system::error_code numeric;
  const asio::ip::address address = asio::ip::make_address(parsed->host, numeric);
  if (!numeric) {
    addresses.emplace_back(address, parsed->port);
  } else {
    tcp::resolver resolver(ex);
    auto [ec, found] =
        co_await resolver.async_resolve(parsed->host, std::to_string(parsed->port), kTuple);
    unwind_if_cancelled(ec);
    if (ec) fail(ChannelError::Kind::Connect, io(ec));
    for (const auto& entry : found) addresses.push_back(entry.endpoint());
  }
  if (addresses.empty())
    fail(ChannelError::Kind::Connect,
         IoError::of(std::errc::invalid_argument, "could not resolve to any address"));
  std::optional<IoError> last;
  for (const auto& to : addresses) {
    tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(to, kTuple);
    unwind_if_cancelled(ec);
    if (!ec) co_return socket;
    last = io(ec);
  }
  fail(ChannelError::Kind::Connect, std::move(*last));
}

// Plain text from the visitor to the target; the visitor's closing alert
// ends the target's receiving side.
asio::awaitable<void> visitor_to_target(TlsServer& tls, tcp::socket& target) {
  std::vector<std::uint8_t> buffer(kCopyBytes);
  for (;;) {
    auto n = co_await tls.read(buffer);
    if (!n) fail_io(std::move(n).error());
    if (*n == 0) {
      boost::system::error_code ignored;  // reading from the target tells of a dead socket
      target.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    auto [ec, wrote] = co_await asio::async_write(target, asio::buffer(buffer.data(), *n), kTuple);
    unwind_if_cancelled(ec);
    if (ec) fail_io(io(ec));
  }
}

// The target's answer to the visitor; the target's end sends the closing
// alert and ends the pipe toward the bridge.
asio::awaitable<void> target_to_visitor(TlsServer& tls, tcp::socket& target) {
  std::vector<std::uint8_t> buffer(kCopyBytes);
  for (;;) {
    auto [ec, n] = co_await target.async_read_some(asio::buffer(buffer), kTuple);
    if (ec == asio::error::eof) {
      auto closed = co_await tls.close_sending();
      if (!closed) fail_io(std::move(closed).error());
      co_return;
    }
    unwind_if_cancelled(ec);
    if (ec) fail_io(io(ec));
    auto wrote = co_await tls.write(std::span<const std::uint8_t>(buffer.data(), n));
    if (!wrote) fail_io(std::move(wrote).error());
  }
}

// The visitor's handshake, the target's connection, the PROXY header and
// the copying both ways.
asio::awaitable<void> tls_and_target(TlsServer tls, std::string target,
                                     std::optional<std::string> header) {
  auto shook = co_await tls.handshake();
  if (!shook) fail_io(std::move(shook).error());
  tcp::socket upstream = co_await connect_target(target);
  boost::system::error_code ignored;  // small writes delayed are slower, not wrong
  upstream.set_option(tcp::no_delay(true), ignored);
  if (header) {
    auto [ec, wrote] = co_await asio::async_write(upstream, asio::buffer(*header), kTuple);
    unwind_if_cancelled(ec);
    if (ec) fail_io(io(ec));
  }
  auto in = visitor_to_target(tls, upstream);
  auto out = target_to_visitor(tls, upstream);
  co_await both(std::move(in), std::move(out));
}

// Aborts a task when it goes, however its owner ends.
struct AbortOnExit {
  task::AbortHandle handle;
  ~AbortOnExit() { handle.abort(); }
};

}  // namespace

asio::awaitable<ChannelEnd> run_channel(std::string target, std::optional<std::string> header,
                                        Acceptor acceptor, InboundReceiver inbound,
                                        DataSender outbound, std::uint32_t conn) {
  auto toward_tls = pipe::make(kPipeBytes);     // bridge side writes, the TLS server reads
  auto toward_bridge = pipe::make(kPipeBytes);  // the TLS server writes, the bridge side reads
  const auto ex = co_await asio::this_coro::executor;
  auto writer_body = inbound_writer(std::move(inbound), std::move(toward_tls.first));
  auto writer = task::spawn(ex, std::move(writer_body));
  const AbortOnExit stop_writer{writer.abort_handle()};

  std::optional<ChannelError> failure;
  try {
    auto tls =
        TlsServer::make(*acceptor, std::move(toward_tls.second), std::move(toward_bridge.first));
    if (!tls) fail_io(std::move(tls).error());
    auto pump = bridge_pump(std::move(toward_bridge.second), outbound, conn);
    auto half = tls_and_target(std::move(*tls), std::move(target), std::move(header));
    co_await both(std::move(pump), std::move(half));
  } catch (Failed& failed) {
    failure.emplace(std::move(failed.error));
  }
  writer.abort();
  if (!failure) co_return ChannelEnd{conn, std::nullopt};

  // After the channel's last data frame; dropped when the bridge is gone.
  Message reset =
      control(ClientMessage(ClientMessage::Reset{conn, std::string(failure->reset_code())}));
  (void)co_await outbound.async_send(std::move(reset));
  co_return ChannelEnd{conn, failure->text()};
}

asio::awaitable<bool> deliver(InboundSender& sender, Inbound item) {
  auto tried = sender.try_send(std::move(item));
  if (tried || tried.error().kind == task::TrySendKind::Closed) co_return true;
  auto room = task::send(sender, std::move(tried.error().value));
  auto timeout = task::sleep_for(kDeliverWait);
  auto first = co_await task::select(std::move(room), std::move(timeout));
  // Sent, or the channel went away meanwhile (dropped): either way not stalled.
  co_return first.index() == 0;
}

}  // namespace orlun::tunnel
