// The one client of the service benchmarks, the same for the service and for
// its bare Beast peers (bench/peers/beast_echo.cpp, beast_health.cpp), so that
// both sides of each comparison pay the same client costs. Each mode prints
// one JSON object of figures on standard output.
//
//   service_client rtt    --port P [--header "N: V"]... [--hello] [--echo] [--pad BYTES]
//                         [--count N] [--warm N]
//       One socket on /api/connect; N round trips of {"id":K,"command":"Directory"}, one at
//       a time. Against the service, the answer is the "reply" frame of id K (other
//       frames are counted and skipped); with --echo, the next message (the echo).
//   service_client fanout --port P [--header "N: V"]... --clients N [--rounds R]
//                         --command JSON [--command JSON]...
//       N sockets; round by round the first sends the next command (in turn), and the
//       round lasts until every socket has had a "notice" frame.
//   service_client http   --port P [--path /api/health] [--connections C] [--threads T]
//                         [--seconds S]
//       C kept-alive connections, each sending GET PATH and reading the answer in a loop,
//       spread over T threads, for S seconds.

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string mode;
  unsigned short port = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool hello = false, echo = false;
  std::size_t pad = 0, count = 10'000, warm = 500, clients = 60, rounds = 200, connections = 16,
              threads = 1;
  double seconds = 5;
  std::string path = "/api/connect";
  std::vector<std::string> commands;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "service_client: %s\n", why);
  std::exit(2);
}

// The options that take a count.
constexpr std::pair<std::string_view, std::size_t Options::*> kCounts[] = {
    {"--pad", &Options::pad},        {"--count", &Options::count},
    {"--warm", &Options::warm},      {"--clients", &Options::clients},
    {"--rounds", &Options::rounds},  {"--connections", &Options::connections},
    {"--threads", &Options::threads}};

Options parse(int argc, char** argv) {
  Options o;
  if (argc < 2) usage("a mode: rtt, fanout or http");
  o.mode = argv[1];
  if (o.mode == "http") o.path = "/api/health";
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("an option without its value");
      return argv[++i];
    };
    auto number = [&] {
      return static_cast<std::size_t>(std::strtoull(value().c_str(), nullptr, 10));
    };
    const auto counted = std::find_if(std::begin(kCounts), std::end(kCounts),
                                      [&](const auto& c) { return a == c.first; });
    if (counted != std::end(kCounts))
      o.*(counted->second) = number();
    else if (a == "--port")
      o.port = static_cast<unsigned short>(number());
    else if (a == "--header") {
      const std::string h = value();
      const auto colon = h.find(':');
      if (colon == std::string::npos) usage("a header without a colon");
      std::size_t v = colon + 1;
      while (v < h.size() && h[v] == ' ') ++v;
      o.headers.emplace_back(h.substr(0, colon), h.substr(v));
    } else if (a == "--hello")
      o.hello = true;
    else if (a == "--echo")
      o.echo = true;
    else if (a == "--seconds")
      o.seconds = std::strtod(value().c_str(), nullptr);
    else if (a == "--path")
      o.path = value();
    else if (a == "--command")
      o.commands.push_back(value());
    else
      usage("an unknown option");
  }
  if (o.port == 0) usage("--port");
  return o;
}

double at(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

double us_since(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

template <class Stream>
void add_headers(Stream& ws, const Options& o) {
  ws.set_option(websocket::stream_base::decorator([&o](websocket::request_type& req) {
    for (const auto& [name, value] : o.headers) req.set(name, value);
  }));
}

std::string host_of(const Options& o) {
  return "127.0.0.1:" + std::to_string(o.port);
}

// "reply" frames start with their type and id, in this order.
std::string reply_prefix(std::size_t id) {
  return "{\"type\":\"reply\",\"id\":" + std::to_string(id) + ",";
}

bool is_type(std::string_view frame, std::string_view type) {
  return frame.starts_with("{\"type\":\"") && frame.substr(9).starts_with(type) &&
         frame.substr(9 + type.size()).starts_with("\"");
}

int rtt(const Options& o) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), o.port});
  ws.next_layer().set_option(tcp::no_delay(true));
  add_headers(ws, o);
  ws.read_message_max(64u << 20);
  ws.handshake(host_of(o), o.path);
  beast::flat_buffer buffer;
  if (o.hello) {
    ws.read(buffer);
    if (!is_type(beast::buffers_to_string(buffer.data()), "hello"))
      usage("the first frame was not hello");
    buffer.consume(buffer.size());
  }
  const std::string pad = o.pad ? ",\"pad\":\"" + std::string(o.pad, 'x') + "\"" : "";
  std::vector<double> us;
  us.reserve(o.count);
  std::size_t other = 0, reply_bytes = 0, wrong = 0;
  ws.text(true);
  for (std::size_t i = 1; i <= o.warm + o.count; ++i) {
    const std::string msg =
        "{\"id\":" + std::to_string(i) + ",\"command\":\"Directory\"" + pad + "}";
    const auto t0 = Clock::now();
    ws.write(asio::buffer(msg));
    const std::string prefix = reply_prefix(i);
    for (;;) {
      ws.read(buffer);
      const std::string_view frame(static_cast<const char*>(buffer.data().data()), buffer.size());
      const bool answer = o.echo ? true : frame.starts_with(prefix);
      if (answer) {
        if (o.echo ? frame != msg : frame.find("\"ok\"") == std::string_view::npos) ++wrong;
        reply_bytes = frame.size();
        buffer.consume(buffer.size());
        break;
      }
      if (is_type(frame, "reply")) ++wrong;  // an answer to an id already answered
      ++other;
      buffer.consume(buffer.size());
    }
    if (i > o.warm) us.push_back(us_since(t0, Clock::now()));
  }
  ws.close(websocket::close_code::normal);
  const double med = at(us, 0.5), p99 = at(us, 0.99);
  std::printf(
      "{\"count\":%zu,\"median_us\":%.2f,\"p99_us\":%.2f,\"request_bytes\":%zu,\"reply_bytes\":%zu,"
      "\"other_frames\":%zu,\"wrong\":%zu}\n",
      us.size(), med, p99, std::string("{\"id\":1,\"command\":\"Directory\"}").size() + pad.size(),
      reply_bytes, other, wrong);
  return wrong ? 1 : 0;
}

// ---- fan-out ----

struct Fan {
  explicit Fan(asio::io_context& io) : done(io) {}
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> sockets;
  std::vector<std::size_t> seen;  // the last round each socket had a notice in
  std::vector<Clock::time_point> when;
  std::size_t round = 0, arrived = 0, sent = 0, replies = 0, failures = 0, notices = 0;
  asio::steady_timer done;
};

asio::awaitable<void> read_loop(Fan& fan, std::size_t k) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  auto& ws = *fan.sockets[k];
  for (;;) {
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const auto now = Clock::now();
    const std::string_view frame(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (is_type(frame, "notice")) {
      ++fan.notices;
      if (fan.round && fan.seen[k] < fan.round) {
        fan.seen[k] = fan.round;
        fan.when[k] = now;
        if (++fan.arrived == fan.sockets.size()) fan.done.cancel();
      }
    } else if (is_type(frame, "reply")) {
      ++fan.replies;
      if (frame.find("\"ok\"") == std::string_view::npos) {
        ++fan.failures;
        std::fprintf(stderr, "service_client: %.*s\n",
                     static_cast<int>(std::min<std::size_t>(frame.size(), 300)), frame.data());
      }
    }
    buffer.consume(buffer.size());
  }
}

struct FanFigures {
  std::vector<double> last, last_others, sender, median;
};

asio::awaitable<void> fan_rounds(Fan& fan, const Options& o, FanFigures& f) {
  asio::steady_timer settle(co_await asio::this_coro::executor);
  beast::error_code ec;
  const std::size_t warm = std::min<std::size_t>(o.warm, 10);
  for (std::size_t r = 1; r <= warm + o.rounds; ++r) {
    fan.arrived = 0;
    fan.round = r;
    const std::string msg = "{\"id\":" + std::to_string(r) +
                            ",\"command\":" + o.commands[(r - 1) % o.commands.size()] + "}";
    fan.done.expires_after(std::chrono::seconds(30));
    const auto t0 = Clock::now();
    co_await fan.sockets[0]->async_write(asio::buffer(msg),
                                         asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    ++fan.sent;
    co_await fan.done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (fan.arrived < fan.sockets.size()) {
      std::fprintf(stderr, "service_client: round %zu: %zu of %zu sockets had a notice in 30 s\n",
                   r, fan.arrived, fan.sockets.size());
      ++fan.failures;
      break;
    }
    if (r > warm) {
      std::vector<double> each;
      for (const auto& w : fan.when) each.push_back(us_since(t0, w));
      // The sending socket has its reply before the notice; the others
      // have the notice alone.
      f.last.push_back(*std::max_element(each.begin(), each.end()));
      f.sender.push_back(each[0]);
      f.last_others.push_back(each.size() > 1 ? *std::max_element(each.begin() + 1, each.end())
                                              : each[0]);
      f.median.push_back(at(each, 0.5));
    }
    // Let what else the change brings pass before the next.
    settle.expires_after(std::chrono::milliseconds(30));
    co_await settle.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Every command has its one answer before the sockets close.
  for (int i = 0; i < 100 && fan.replies < fan.sent; ++i) {
    settle.expires_after(std::chrono::milliseconds(10));
    co_await settle.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (fan.replies != fan.sent) {
    std::fprintf(stderr, "service_client: %zu commands sent, %zu replies\n", fan.sent, fan.replies);
    ++fan.failures;
  }
  for (auto& s : fan.sockets) s->next_layer().close(ec);
}

int fanout(const Options& o) {
  if (o.commands.empty()) usage("--command");
  asio::io_context io(1);
  Fan fan(io);
  for (std::size_t k = 0; k < o.clients; ++k) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
    ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), o.port});
    ws->next_layer().set_option(tcp::no_delay(true));
    add_headers(*ws, o);
    ws->read_message_max(64u << 20);
    ws->handshake(host_of(o), o.path);
    ws->text(true);
    beast::flat_buffer hello;
    ws->read(hello);
    if (!is_type(beast::buffers_to_string(hello.data()), "hello"))
      usage("the first frame was not hello");
    fan.sockets.push_back(std::move(ws));
  }
  fan.seen.assign(o.clients, 0);
  fan.when.assign(o.clients, Clock::time_point{});
  for (std::size_t k = 0; k < o.clients; ++k) asio::co_spawn(io, read_loop(fan, k), asio::detached);
  FanFigures f;
  asio::co_spawn(io, fan_rounds(fan, o, f), asio::detached);
  io.run();
  const std::size_t n = f.last.size();
  std::printf(
      "{\"clients\":%zu,\"rounds\":%zu,\"last_median_us\":%.1f,\"last_p99_us\":%.1f,"
      "\"others_last_median_us\":%.1f,\"others_last_p99_us\":%.1f,\"sender_median_us\":%.1f,"
      "\"each_median_us\":%.1f,\"replies\":%zu,\"notices\":%zu,\"failures\":%zu}\n",
      o.clients, n, at(f.last, 0.5), at(f.last, 0.99), at(f.last_others, 0.5),
      at(f.last_others, 0.99), at(f.sender, 0.5), at(f.median, 0.5), fan.replies, fan.notices,
      fan.failures);
  return fan.failures ? 1 : 0;
}

// ---- requests a second ----

struct Load {
  std::atomic<std::size_t> ok{0}, other{0}, broken{0};
  Clock::time_point end;
};

asio::awaitable<void> keep_asking(const Options& o, Load& load) {
  tcp::socket s(co_await asio::this_coro::executor);
  beast::error_code ec;
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), o.port},
                           asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    ++load.broken;
    co_return;
  }
  s.set_option(tcp::no_delay(true));
  const std::string req = "GET " + o.path + " HTTP/1.1\r\nHost: " + host_of(o) + "\r\n\r\n";
  beast::flat_buffer buffer;
  std::size_t ok = 0, other = 0;
  while (Clock::now() < load.end) {
    co_await asio::async_write(s, asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    http::response<http::string_body> res;
    co_await http::async_read(s, buffer, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    (res.result() == http::status::ok ? ok : other) += 1;
    if (!res.keep_alive()) {
      ec = http::error::end_of_stream;
      break;
    }
  }
  if (ec) ++load.broken;
  load.ok += ok;
  load.other += other;
}

int http_load(const Options& o) {
  Load load;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (std::size_t t = 0; t < o.threads; ++t) ios.push_back(std::make_unique<asio::io_context>(1));
  const auto t0 = Clock::now();
  load.end =
      t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  for (std::size_t c = 0; c < o.connections; ++c)
    asio::co_spawn(*ios[c % o.threads], keep_asking(o, load), asio::detached);
  std::vector<std::thread> threads;
  for (auto& io : ios) threads.emplace_back([&io] { io->run(); });
  for (auto& t : threads) t.join();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf(
      "{\"connections\":%zu,\"threads\":%zu,\"seconds\":%.3f,\"ok\":%zu,\"other\":%zu,\"broken\":%"
      "zu,"
      "\"per_second\":%.0f}\n",
      o.connections, o.threads, s, load.ok.load(), load.other.load(), load.broken.load(),
      static_cast<double>(load.ok.load()) / s);
  return load.other || load.broken ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  try {
    if (o.mode == "rtt") return rtt(o);
    if (o.mode == "fanout") return fanout(o);
    if (o.mode == "http") return http_load(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "service_client: %s\n", e.what());
    return 1;
  }
  usage("a mode: rtt, fanout or http");
}
