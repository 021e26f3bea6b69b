#pragma once

// For the sign-in tests: a browser stand-in that makes requests to a loopback
// listener from a thread of its own, and a way to run one coroutine to its end.

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace source_gmail::oauth::testing {

template <class T>
T run_op(boost::asio::io_context& ctx, boost::asio::awaitable<T> op) {
  auto done = boost::asio::co_spawn(ctx, std::move(op), boost::asio::use_future);
  ctx.restart();
  ctx.run();
  return done.get();
}

struct BrowserRequest {
  std::string bytes;
  std::size_t chunk = 0;  // send in chunks of this many bytes; 0: at once
  bool stall = false;     // then hold the connection for 4 seconds without sending more
  bool hang_up = false;   // then close the connection without waiting for the answer
};

// Makes its requests one after the other, each on a connection of its own,
// and keeps each answer (empty when the connection failed).
class Browser {
 public:
  Browser(boost::asio::ip::tcp::endpoint at, std::vector<BrowserRequest> requests)
      : thread_([this, at, requests = std::move(requests)] {
          for (const auto& r : requests) answers_.push_back(one(at, r));
        }) {}
  Browser(boost::asio::ip::tcp::endpoint at, std::string request, std::size_t chunk = 0,
          bool stall = false)
      : Browser(at, std::vector<BrowserRequest>{{std::move(request), chunk, stall}}) {}
  ~Browser() {
    if (thread_.joinable()) thread_.join();
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Waits for the browser to finish.
  const std::vector<std::string>& answers() {
    if (thread_.joinable()) thread_.join();
    return answers_;
  }
  const std::string& answer() { return answers().front(); }

 private:
  static std::string one(const boost::asio::ip::tcp::endpoint& at, const BrowserRequest& r) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(at, ec);
    if (ec) return {};
    s.set_option(asio::ip::tcp::no_delay(true), ec);
    // A listener that stopped serving fails the test instead of hanging it.
    const timeval patience{10, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    const std::size_t step = r.chunk == 0 ? std::max<std::size_t>(r.bytes.size(), 1) : r.chunk;
    for (std::size_t i = 0; i < r.bytes.size(); i += step)
      asio::write(s, asio::buffer(r.bytes.data() + i, std::min(step, r.bytes.size() - i)), ec);
    if (r.stall) std::this_thread::sleep_for(std::chrono::seconds(4));
    if (r.hang_up) return {};
    std::string answer;
    char buf[1024];
    for (;;) {
      const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    return answer;
  }

  std::vector<std::string> answers_;
  std::thread thread_;
};

}  // namespace source_gmail::oauth::testing
