#include "orlun/tunnel/bridge_connection.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "orlun/diag.hpp"
#include "orlun/stand_in_testing.hpp"
#include "orvel_testing/servers.hpp"

namespace orlun::tls {
namespace bridge_connection_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using http_proxy::Proxies;
using testing::ConnectProxy;
using testing::run;
using testing::TunnelStandIn;

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

constexpr const char* kProxyNames[] = {"ALL_PROXY",  "all_proxy", "HTTP_PROXY", "http_proxy",    "HTTPS_PROXY",
                                       "https_proxy", "NO_PROXY",  "no_proxy",   "REQUEST_METHOD"};

// The proxy variables set to exactly `vars` while it lives.
class ProxyEnv {
 public:
  explicit ProxyEnv(const std::vector<std::pair<std::string, std::string>>& vars) {
    for (const char* n : kProxyNames) {
      if (const char* v = std::getenv(n)) saved_[n] = v;
      ::unsetenv(n);
    }
    for (const auto& [n, v] : vars) ::setenv(n.c_str(), v.c_str(), 1);
  }
  ~ProxyEnv() {
    for (const char* n : kProxyNames) ::unsetenv(n);
    for (const auto& [n, v] : saved_) ::setenv(n.c_str(), v.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

Trust trust() { return Trust(roots(std::nullopt)); }

template <class T>
std::string error_text(const orvel_core::Result<T, error::Error>& r) {
  return r ? "a success" : r.error().text();
}

// The next data message of the bridge, skipping the service's pings unless
// asked for them; "closed" and the close code when the bridge ends.
asio::awaitable<std::pair<bool, std::string>> next_message(BridgeWebSocket& ws, bool pings = false) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, tok);
    (void)n;
    if (ec == beast::websocket::error::closed)
      co_return std::pair<bool, std::string>{false, "closed " + std::to_string(ws.reason().code) + " " +
                                                        std::string(ws.reason().reason.data(), ws.reason().reason.size())};
    if (ec) co_return std::pair<bool, std::string>{false, "closed: " + ec.message()};
    std::string text = beast::buffers_to_string(buffer.data());
    if (!pings && ws.got_text() && text.find("\"type\":\"ping\"") != std::string::npos) continue;
    co_return std::pair<bool, std::string>{ws.got_text(), std::move(text)};
  }
}

asio::awaitable<std::string> send_text(BridgeWebSocket& ws, std::string text) {
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), tok);
  (void)n;
  co_return ec ? ec.message() : "";
}

// Opens the bridge, attaches and gives the "attached" answer (or what failed).
asio::awaitable<std::string> open_and_attach(std::string url, const Proxies* proxies) {
  const Trust t = trust();
  OpeningRequest request = opening_request(std::move(url));
  auto ws = co_await connect_websocket(std::move(request), t, *proxies);
  if (!ws) co_return "open failed: " + ws.error().text();
  std::string attach = R"({"type":"attach","token":"t","transport":"ws","routes":["web"],)"
                       R"("client":{"version":"0.7.0","max_conns":256}})";
  if (auto e = co_await send_text(*ws, std::move(attach)); !e.empty()) co_return "write failed: " + e;
  auto [text, answer] = co_await next_message(*ws);
  co_return answer;
}

class BridgeConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.ok());
    ASSERT_TRUE(service_.ok()) << service_.log();
  }
  std::string url() const { return "wss://localhost:" + std::to_string(service_.port()) + "/api/tunnel/t1/connect"; }

  orvel_testing::TestAuthority ca_;
  TunnelStandIn service_{&ca_};
};

TEST_F(BridgeConnection, OpensOverVerifiedTlsWithTheBridgeHeaders) {
  const Proxies none;
  const std::string answer = run(open_and_attach(url(), &none));
  EXPECT_EQ(answer, R"({"type":"attached","session":"session-1","routes":["web"],"heartbeat_ms":1000,)"
                    R"("idle_timeout_ms":30000})")
      << service_.log();
  const auto seen = service_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api/tunnel/t1/connect");
  EXPECT_EQ(seen[0].headers.at("user-agent"), "orlun/0.7.0");
  EXPECT_EQ(seen[0].headers.at("sec-websocket-protocol"), "orlun");
  EXPECT_EQ(seen[0].headers.at("sec-websocket-version"), "13");
  EXPECT_EQ(seen[0].headers.at("host"), "localhost:" + std::to_string(service_.port()));
  EXPECT_FALSE(seen[0].headers.contains("authorization"));
  EXPECT_TRUE(service_.await_bridge(R"({"event":"upgrade","tunnel":"t1","protocol":"orlun","names":)"));
  // The bridge's own headers go out in lower case, the subprotocol's as the
  // WebSocket layer spells it.
  EXPECT_TRUE(service_.await_bridge(R"("Sec-WebSocket-Protocol","user-agent"])")) << service_.bridge_log()[0];
}

// The stand-in announces a visitor connection, carries its bytes both ways
// and ends it, as the tests of a whole bridge session will drive it.
TEST_F(BridgeConnection, CarriesAVisitorConnectionOfTheStandIn) {
  const Proxies none;
  const std::string bridge_url = url();
  TunnelStandIn& service = service_;
  auto session = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    const Trust t = trust();
    auto ws = co_await connect_websocket(opening_request(bridge_url), t, none);
    if (!ws) co_return std::vector<std::string>{ws.error().text()};
    std::string attach = R"({"type":"attach","token":"t","transport":"ws","routes":[],)"
                         R"("client":{"version":"0.7.0","max_conns":256}})";
    co_await send_text(*ws, std::move(attach));
    seen.push_back((co_await next_message(*ws)).second.substr(0, 19));
    service.bridge_command(R"({"do":"open","conn":7,"sni":"web.tunnel-1.tunnel.test","peer":"203.0.113.9:50000"})");
    seen.push_back((co_await next_message(*ws)).second);
    ws->binary(true);
    const std::string frame = std::string("\0\0\0\7", 4) + "hello";
    co_await ws->async_write(asio::buffer(frame), tok);
    service.bridge_command(R"({"do":"data","conn":7,"data":"d29ybGQ="})");
    auto [text, data] = co_await next_message(*ws);
    seen.push_back(text ? "text " + data : "binary " + std::to_string(data.size()) + " " + data.substr(4));
    service.bridge_command(R"({"do":"end","conn":7})");
    seen.push_back((co_await next_message(*ws)).second);
    co_await send_text(*ws, R"({"type":"end","conn":7})");
    co_await send_text(*ws, R"({"type":"ping","time_sent":1700000000000})");
    seen.push_back((co_await next_message(*ws)).second);
    co_return seen;
  };
  const std::vector<std::string> seen = run(session());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"({"type":"attached",)",
                      R"({"type":"open","conn":7,"peer":"203.0.113.9:50000","sni":"web.tunnel-1.tunnel.test","alpn":""})",
                      "binary 9 world",
                      R"({"type":"end","conn":7})",
                      R"({"type":"pong","time_sent":1700000000000})",
                  }))
      << service_.log();
  EXPECT_TRUE(service_.await_bridge(R"({"event":"data","conn":7,"data":"aGVsbG8="})"));
  EXPECT_TRUE(service_.await_bridge(R"({"event":"message","message":{"type":"end","conn":7}})"));
}

// What a test can make the stand-in's bridge do: the two messages that
// follow the attach.
TEST_F(BridgeConnection, TheStandInFollowsItsScript) {
  struct Case {
    std::string script;
    std::vector<std::string> commands;
    std::vector<std::string> after_attach;
  };
  const std::vector<Case> cases = {
      {R"({"bridge":{"attach_error":"bad_token"}})", {}, {R"({"type":"attach_error","code":"bad_token"})", "closed 1000 attach refused"}},
      {R"({"bridge":{"heartbeat_ms":5,"idle_timeout_ms":7,"ping_ms":50}})", {},
       {R"({"type":"attached","session":"session-1","routes":[],"heartbeat_ms":5,"idle_timeout_ms":7})", "ping"}},
      {R"({"bridge":{"drop_after_ms":100,"ping_ms":0}})", {}, {"attached", "closed: {reset}"}},
      {R"({"bridge":{"ping_ms":0,"attach_delay_ms":100}})",
       {R"({"do":"drain","reason":"moving"})", R"({"do":"close","code":4000,"reason":"bye"})"},
       {"attached", R"({"type":"drain","reason":"moving"})", "closed 4000 bye"}},
  };
  const Proxies none;
  const std::string bridge_url = url();
  TunnelStandIn& service = service_;
  for (const auto& c : cases) {
    service_.script(c.script);
    auto session = [&]() -> asio::awaitable<std::vector<std::string>> {
      const Trust t = trust();
      auto ws = co_await connect_websocket(opening_request(bridge_url), t, none);
      if (!ws) co_return std::vector<std::string>{ws.error().text()};
      std::string attach = R"({"type":"attach","token":"t","transport":"ws","routes":[],)"
                           R"("client":{"version":"0.7.0","max_conns":256}})";
      co_await send_text(*ws, std::move(attach));
      std::vector<std::string> seen;
      for (const auto& command : c.commands) service.bridge_command(command);
      while (seen.size() < c.after_attach.size()) {
        std::string m = (co_await next_message(*ws, true)).second;
        if (m.starts_with(R"({"type":"ping")")) m = "ping";
        else if (m.starts_with("closed: ")) m = "closed: {reset}";
        else if (m.starts_with(R"({"type":"attached")") && !c.after_attach[0].starts_with("{")) m = "attached";
        seen.push_back(std::move(m));
        if (seen.back().starts_with("closed")) break;
      }
      co_return seen;
    };
    EXPECT_EQ(run(session()), c.after_attach) << c.script << service_.log();
  }
}

TEST_F(BridgeConnection, OpensThroughTheConnectProxy) {
  struct Case {
    std::optional<std::string> wanted;  // what the proxy asks for
    std::string user;                   // in the proxy URL
    bool tls = false;                   // an https:// proxy
    std::string result;
  };
  const std::string attached = R"({"type":"attached",)";
  const std::vector<Case> cases = {
      {std::nullopt, "", false, attached},
      {"Basic dXNlcjpwYXNz", "user:pass@", false, attached},
      {"Basic dXNlcjpwYXNz", "", false,
       "open failed: bridge error: proxy 127.0.0.1:{P} requires authentication (HTTP 407)"},
      {std::nullopt, "", true, attached},
      {"Basic dXNlcjpwYXNz", "user:pass@", true, attached},
  };
  for (const auto& c : cases) {
    ConnectProxy proxy(c.wanted, c.tls ? &ca_ : nullptr);
    ASSERT_TRUE(proxy.ok());
    const std::string port = std::to_string(proxy.port());
    ProxyEnv env({{"HTTPS_PROXY", (c.tls ? "https://" : "http://") + c.user + "127.0.0.1:" + port}});
    const Proxies proxies = Proxies::from_env();
    diag::Collect events;
    std::string result = run(open_and_attach(url(), &proxies));
    if (result.starts_with(attached)) result = attached;
    std::string expected = c.result;
    if (auto at = expected.find("{P}"); at != std::string::npos) expected.replace(at, 3, port);
    EXPECT_EQ(result, expected) << proxy.log() << service_.log();
    ASSERT_EQ(proxy.connects().size(), 1u);
    const std::string authorization = c.user.empty() ? "null" : "\"Basic dXNlcjpwYXNz\"";
    EXPECT_EQ(proxy.connects()[0], R"({"target": "localhost:)" + std::to_string(service_.port()) +
                                       R"(", "authorization": )" + authorization + "}");
    const auto through = events.named("connecting the bridge through a proxy");
    ASSERT_EQ(through.size(), 1u);
    EXPECT_EQ(through[0].field("proxy"), "127.0.0.1:" + port);
    for (const auto& e : events.events())
      for (const auto& [name, value] : e.fields) EXPECT_EQ(value.find("pass"), std::string::npos) << name;
  }
}

TEST_F(BridgeConnection, RefusedOpenings) {
  struct Case {
    std::string script;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"bridge":{"subprotocol":null}})", "bridge error: Server sent no subprotocol"},
      {R"({"bridge":{"subprotocol":"other"}})", "bridge error: Server sent an invalid subprotocol"},
      {R"({"faults":[{"status":503,"body":""}]})", "bridge error: HTTP 503 (HTTP 503)"},
      {R"({"faults":[{"status":522,"body":""}]})",
       "bridge error: Cloudflare 522: the connection to the server timed out (HTTP 522)"},
      {R"({"faults":[{"status":409,"body":"  tunnel is attached elsewhere \n"}]})",
       "bridge error: tunnel is attached elsewhere (HTTP 409)"},
  };
  const Proxies none;
  for (const auto& c : cases) {
    service_.script(c.script);
    const Trust t = trust();
    auto ws = run(connect_websocket(opening_request(url()), t, none));
    EXPECT_EQ(error_text(ws), c.text) << c.script << service_.log();
  }
}

TEST(BridgeConnectionFailures, UnreachableAndUnusable) {
  // A port that was free a moment ago: nothing listens there.
  std::uint16_t closed = 0;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed = a.local_endpoint().port();
  }
  const std::string p = std::to_string(closed);
  struct Case {
    std::string url;
    std::vector<std::pair<std::string, std::string>> env;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"wss://127.0.0.1:" + p + "/api/tunnel/t1/connect", {},
       "bridge error: connecting to 127.0.0.1:" + p + ": Connection refused"},
      {"ws://[::1]:" + p + "/c", {}, "bridge error: connecting to ::1:" + p + ": Connection refused"},
      {"wss:///api/tunnel/t1/connect", {}, "bridge error: bridge URL has no host"},
      {"wss://bridge.test/c",
       {{"HTTPS_PROXY", "socks5://127.0.0.1:1080"}},
       "unsupported proxy scheme 'socks5' for the bridge: Orlun connects through http:// and https:// proxies"},
      {"wss://bridge.test/c", {{"HTTPS_PROXY", "http://127.0.0.1:" + p}},
       "bridge error: proxy 127.0.0.1:" + p + ": Connection refused"},
  };
  for (const auto& c : cases) {
    ProxyEnv env(c.env);
    const Proxies proxies = Proxies::from_env();
    const Trust t = trust();
    auto ws = run(connect_websocket(opening_request(c.url), t, proxies));
    EXPECT_EQ(error_text(ws), c.text) << c.url;
  }
}

// An IPv6 literal without a port: the proxy is asked for the bracketed
// address on port 443.
TEST(BridgeConnectionFailures, BracketedAddressThroughAProxy) {
  ConnectProxy proxy;
  ASSERT_TRUE(proxy.ok());
  const std::string port = std::to_string(proxy.port());
  ProxyEnv env({{"HTTPS_PROXY", "http://127.0.0.1:" + port}});
  const Proxies proxies = Proxies::from_env();
  const Trust t = trust();
  auto ws = run(connect_websocket(opening_request("wss://[::1]/api/tunnel/t1/connect"), t, proxies));
  EXPECT_EQ(error_text(ws), "bridge error: proxy 127.0.0.1:" + port + " refused to connect to [::1]:443 (HTTP 502)");
  ASSERT_EQ(proxy.connects().size(), 1u);
  EXPECT_EQ(proxy.connects()[0], R"({"target": "[::1]:443", "authorization": null})");
}

TEST(BridgeConnectionFailures, TlsToTheServiceIsVerified) {
  TunnelStandIn untrusted(nullptr);
  ASSERT_TRUE(untrusted.ok()) << untrusted.log();
  const Trust t = trust();
  auto ws = run(connect_websocket(
      opening_request("wss://localhost:" + std::to_string(untrusted.port()) + "/api/tunnel/t1/connect"), t, Proxies()));
  EXPECT_TRUE(error_text(ws).starts_with("bridge error: certificate verify failed")) << error_text(ws);
  EXPECT_TRUE(untrusted.requests().empty());
}

// A proxy in the test that answers the CONNECT with `answer`, then sends
// "TUNNELLED" and closes.
struct ScriptedProxy {
  std::string answer;
  bool close_early = false;  // close right after the answer
  std::string request;       // what the client sent, up to its empty line

  asio::awaitable<void> serve(tcp::acceptor& acceptor) {
    auto [aec, socket] = co_await acceptor.async_accept(tok);
    if (aec) co_return;
    asio::streambuf in;
    auto [rec, n] = co_await asio::async_read_until(socket, in, "\r\n\r\n", tok);
    if (rec) co_return;
    request = std::string(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
    co_await asio::async_write(socket, asio::buffer(answer), tok);
    if (!close_early) co_await asio::async_write(socket, asio::buffer(std::string("TUNNELLED")), tok);
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 64> rest{};
    co_await socket.async_read_some(asio::buffer(rest), tok);
  }
};

// Runs `tunnel` against a scripted proxy; the error text, or "ok" and what
// the tunnelled stream carried first.
std::string through_scripted(ScriptedProxy& proxy, http_proxy::Proxy::Basic* basic = nullptr) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  http_proxy::Proxy p;
  p.scheme = "http";
  p.host = "127.0.0.1";
  p.port = acceptor.local_endpoint().port();
  if (basic) p.authorization = *basic;
  const Trust t = trust();
  std::string out;
  asio::co_spawn(io, proxy.serve(acceptor), asio::detached);
  auto client = [&]() -> asio::awaitable<void> {
    http_proxy::Proxy chosen = p;
    auto opened = co_await http_proxy::tunnel(std::move(chosen), "bridge.test", 443, t);
    if (!opened) {
      out = opened.error().text();
      co_return;
    }
    http_proxy::BoxedIo stream(std::move(*opened));
    std::string got(9, '\0');
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(got), tok);
    out = "ok " + (ec ? ec.message() : got.substr(0, n));
  };
  asio::co_spawn(io, client(), asio::detached);
  io.run();
  return out;
}

TEST(ProxyAnswer, StatusLines) {
  const std::string refused = "bridge error: proxy 127.0.0.1:{P} refused to connect to bridge.test:443 (HTTP ";
  const std::string invalid = "bridge error: proxy 127.0.0.1:{P}: invalid response";
  struct Case {
    std::string answer;
    std::string result;
  };
  const std::string long_header = "HTTP/1.1 200 OK\r\nX-Pad: ";
  const std::string exact = long_header + std::string(16384 - long_header.size() - 4, 'a') + "\r\n\r\n";
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", "ok TUNNELLED"},
      {"HTTP/1.0 200 OK\r\n\r\n", "ok TUNNELLED"},
      {"HTTP/1.1 +200 OK\r\n\r\n", "ok TUNNELLED"},
      {"HTTP/1.1\u00a0200\u3000OK\r\n\r\n", "ok TUNNELLED"},
      {"HTTP/1.1 20\xff" "0 OK\r\n\r\n", invalid},
      {"HTTP/1.1 299 Fine\r\nVia: p\r\n\r\n", "ok TUNNELLED"},
      {exact, "ok TUNNELLED"},
      {"HTTP/2 200\r\n\r\n", invalid},
      {"HTTP/1.1\r\n\r\n", invalid},
      {"HTTP/1.1 abc\r\n\r\n", invalid},
      {"HTTP/1.1 70000 Big\r\n\r\n", invalid},
      {"SIP/2.0 200 OK\r\n\r\n", invalid},
      {"HTTP/1.1 199 Early\r\n\r\n", refused + "199)"},
      {"HTTP/1.1 300 Choices\r\n\r\n", refused + "300)"},
      {"HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\n\r\n", refused + "502)"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "bridge error: proxy 127.0.0.1:{P} requires authentication (HTTP 407)"},
      {long_header + std::string(16384 - long_header.size(), 'a'),
       "bridge error: proxy 127.0.0.1:{P}: response head too long"},
  };
  for (const auto& c : cases) {
    ScriptedProxy proxy{c.answer};
    std::string result = through_scripted(proxy);
    // The port is the acceptor's, different each time.
    if (auto at = result.find("127.0.0.1:"); at != std::string::npos) {
      const auto end = result.find_first_not_of("0123456789", at + 10);
      result.replace(at + 10, end - at - 10, "{P}");
    }
    EXPECT_EQ(result, c.result) << c.answer.substr(0, 60);
  }
}

TEST(ProxyAnswer, EndBeforeTheEmptyLine) {
  ScriptedProxy proxy{"HTTP/1.1 200 OK\r\n", true};
  const std::string result = through_scripted(proxy);
  EXPECT_TRUE(result.starts_with("bridge error: proxy 127.0.0.1:")) << result;
  EXPECT_TRUE(result.ends_with(": unexpected end of file")) << result;
}

TEST(ProxyAnswer, ConnectRequestAndAuthorization) {
  ScriptedProxy plain{"HTTP/1.1 200 OK\r\n\r\n"};
  through_scripted(plain);
  EXPECT_EQ(plain.request, "CONNECT bridge.test:443 HTTP/1.1\r\nHost: bridge.test:443\r\n\r\n");
  ScriptedProxy signed_in{"HTTP/1.1 200 OK\r\n\r\n"};
  http_proxy::Proxy::Basic basic{"Basic dXNlcjpwYXNz"};
  through_scripted(signed_in, &basic);
  EXPECT_EQ(signed_in.request,
            "CONNECT bridge.test:443 HTTP/1.1\r\nHost: bridge.test:443\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
}

}  // namespace bridge_connection_test
}  // namespace orlun::tls
