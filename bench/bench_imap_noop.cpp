// A NOOP round trip on a signed-in IMAP connection opened by Wire::connect,
// against a Dovecot on loopback started here through the tests' own script,
// beside the same round trip on a bare TLS socket to the same server in the
// same run (write "x NOOP", read to the tagged line): the bare socket is the
// limit any client can reach. Both connections are signed in as the same
// user, and their round trips take turns so that both see the same machine.
// Reported as median and 99th percentile in microseconds, and their ratios.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orvel_core/secret.hpp"
#include "script_server.hpp"
#include "source_imap/config.hpp"
#include "source_imap/wire/wire.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using source_imap::wire::CommandBody;
using source_imap::wire::Wire;

constexpr int kRoundTrips = 2000;

// The bare client: blocking Asio calls on an OpenSSL stream, no decoder.
class Bare {
 public:
  Bare(asio::io_context& io, const std::filesystem::path& ca, uint16_t port) : ctx_(asio::ssl::context::tls_client), tls_(io, ctx_) {
    ctx_.load_verify_file(ca.string());
    tls_.set_verify_mode(asio::ssl::verify_peer);
    tls_.set_verify_callback(asio::ssl::host_name_verification("localhost"));
    SSL_set_tlsext_host_name(tls_.native_handle(), "localhost");
    tls_.next_layer().connect({asio::ip::address_v4::loopback(), port});
    tls_.handshake(asio::ssl::stream_base::client);
    read_to("* ");
    write("x LOGIN alice secret\r\n");
    read_to("x OK");
  }

  void noop() {
    write("x NOOP\r\n");
    read_to("x OK");
  }

 private:
  void write(std::string_view s) { asio::write(tls_, asio::buffer(s.data(), s.size())); }
  // Reads lines until one starts with `start`.
  void read_to(std::string_view start) {
    for (;;) {
      const std::size_t n = asio::read_until(tls_, buf_, "\r\n");
      const auto* data = static_cast<const char*>(buf_.data().data());
      const bool done = std::string_view(data, n).substr(0, start.size()) == start;
      buf_.consume(n);
      if (done) return;
    }
  }

  asio::ssl::context ctx_;
  asio::ssl::stream<asio::ip::tcp::socket> tls_;
  asio::streambuf buf_;
};

void NoopRoundTrip(benchmark::State& state) {
  const bench::ScriptServer server("dovecot.sh", "dovecot");
  const uint16_t port = server.port("imaps");
  if (port == 0) {
    state.SkipWithError("Dovecot did not start");
    return;
  }
  const std::filesystem::path ca = server.dir() / "tls" / "ca.pem";
  asio::io_context io;
  source_imap::Config settings;
  settings.host = "localhost";
  settings.user = "alice";
  settings.port = port;
  settings.test_ca = ca;
  settings.test_profile = true;
  const orvel_core::SecretText secret("secret");

  std::optional<Wire> wire;
  bool refused = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Wire::Opening opened = co_await Wire::connect(settings, secret, false);
        if (opened) {
          wire.emplace(std::move(opened->wire));
        } else {
          refused = true;
        }
      },
      asio::detached);
  io.run();
  if (!wire || refused) {
    state.SkipWithError("the connection did not open");
    return;
  }
  Bare bare(io, ca, port);

  std::vector<double> wire_us;
  std::vector<double> bare_us;
  wire_us.reserve(kRoundTrips);
  bare_us.reserve(kRoundTrips);
  bool failed = false;
  for (auto _ : state) {
    // One coroutine, the two kinds taking turns round trip by round trip;
    // the bare client's blocking calls simply run inside it.
    io.restart();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kRoundTrips; ++i) {
            Clock::time_point start = Clock::now();
            Wire::Outcome r = co_await wire->command(CommandBody::plain(CommandBody::Kind::Noop, false, ""));
            wire_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            if (!r) {
              failed = true;
              co_return;
            }
            start = Clock::now();
            bare.noop();
            bare_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
          }
        },
        asio::detached);
    io.run();
  }
  if (failed) {
    state.SkipWithError("a NOOP failed");
    return;
  }
  bench::beside(state, "wire", wire_us, "bare", bare_us, 0.99, "p99");
  io.restart();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await wire->logout(); }, asio::detached);
  io.run();
  wire.reset();
}
BENCHMARK(NoopRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
