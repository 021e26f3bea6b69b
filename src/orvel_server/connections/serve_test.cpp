#include "orvel_server/connections/serve.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_server/connections/raw_client_testing.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_server/http/site.hpp"
#include "orvel_server/http/streams.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::connections {
namespace {

namespace fs = std::filesystem;
using testing::RawClient;
using namespace std::chrono_literals;

class Parts final : public http::Stream {
 public:
  asio::awaitable<std::optional<std::string>> next(http::Gone&) override {
    if (left_.empty()) co_return std::nullopt;
    std::string p = left_.front();
    left_.erase(left_.begin());
    co_return p;
  }

 private:
  std::vector<std::string> left_{"data: one\n\n", "data: two\n\n", ":\n\n"};
};

// A stream that says one thing and then waits for its reader to go; how
// many such streams the connections have dropped.
std::atomic<int> streams_let_go{0};
class UntilGone final : public http::Stream {
 public:
  explicit UntilGone(std::optional<std::chrono::milliseconds> ends_after) : ends_after_(ends_after) {}
  ~UntilGone() override { ++streams_let_go; }
  asio::awaitable<std::optional<std::string>> next(http::Gone& gone) override {
    if (!said_) {
      said_ = true;
      co_return std::string("data: first\n\n");
    }
    const auto wait = ends_after_.value_or(std::chrono::hours(1));
    for (;;) {
      auto got = co_await orvel_core::task::select(orvel_core::task::recv(gone), orvel_core::task::sleep_for(wait));
      if (got.index() == 1 || !std::get<0>(got)) break;
    }
    co_return std::nullopt;
  }

 private:
  std::optional<std::chrono::milliseconds> ends_after_;
  bool said_ = false;
};

// Echoes text messages; "place" is answered with the id of the connection's
// place that the upgrade request carried.
asio::awaitable<void> echo(std::unique_ptr<http::WebSocket> ws, std::shared_ptr<Place> place) {
  for (;;) {
    auto m = co_await ws->incoming().async_recv();
    if (!m) co_return;
    using Kind = http::WebSocket::Message::Kind;
    if (m->kind == Kind::Text && m->data == "place") {
      http::WebSocket::Message id{Kind::Text, std::to_string(place ? place->id() : 0)};
      const bool sent = co_await http::send(*ws, std::move(id));
      if (!sent) co_return;
    } else if (m->kind == Kind::Text) {
      const bool sent = co_await http::send(*ws, std::move(*m));
      if (!sent) co_return;
    } else if (m->kind == Kind::Binary) {
      co_await ws->close(1003, 10s);
      co_return;
    } else if (m->kind == Kind::Pong) {
      http::WebSocket::Message heard{Kind::Text, "pong heard"};
      const bool sent = co_await http::send(*ws, std::move(heard));
      if (!sent) co_return;
    } else if (m->kind == Kind::Close || m->kind == Kind::Failed) {
      co_return;
    }
  }
}

// The test's router: a few routes of its own, and the web application
// folder for everything else.
asio::awaitable<http::Answer> route(std::optional<web::Site> site, http::Request req) {
  const std::string path(req.path());
  if (path == "/place") {
    http::Answer a;
    a.body = std::to_string(req.place ? req.place->id() : 0);
    co_return a;
  }
  if (path == "/body" || path == "/body-short") {
    std::size_t total = 0;
    for (;;) {
      auto chunk = co_await req.body.next(path == "/body" ? 5s : 100ms);
      if (chunk.kind == http::Body::Chunk::Kind::End) break;
      if (chunk.kind == http::Body::Chunk::Kind::TimedOut) co_return http::empty(408);
      if (chunk.kind != http::Body::Chunk::Kind::Data) co_return http::empty(400);
      total += chunk.data.size();
    }
    http::Answer a;
    a.body = std::to_string(total);
    co_return a;
  }
  if (path == "/sign-in") {
    if (req.place) req.place->signed_in({guard::Principal::local(), {}, 0});
    co_return http::empty(204);
  }
  if (path == "/unread") co_return http::empty(413);
  if (path == "/bad-status") co_return http::empty(42);
  if (path == "/split") {
    http::Answer a;
    a.headers.add("X-Evil", "a\r\nSet-Cookie: taken=1");
    a.headers.add("Bad Name", "x");
    a.headers.add("X-Fine", "kept");
    co_return a;
  }
  if (path == "/events") {
    http::Answer a;
    a.headers.set("Content-Type", "text/event-stream");
    a.stream = std::make_shared<Parts>();
    co_return a;
  }
  if (path == "/until-gone" || path == "/brief") {
    http::Answer a;
    a.headers.set("Content-Type", "text/event-stream");
    a.stream = std::make_shared<UntilGone>(path == "/brief" ? std::optional(300ms) : std::nullopt);
    co_return a;
  }
  if (path == "/ws" && req.websocket) {
    http::Answer a;
    a.upgrade = [place = req.place](std::unique_ptr<http::WebSocket> ws) { return echo(std::move(ws), place); };
    co_return a;
  }
  const http::Admit admit = [](const http::Request&) -> asio::awaitable<std::optional<http::Answer>> {
    co_return std::nullopt;
  };
  co_return http::answered(co_await http::site(site, req, admit));
}

class Serving : public ::testing::Test {
 protected:
  void start(Settings settings = {},
             std::array<PoolLimits, kKinds> limits = {pool_limits(0, 1024), pool_limits(1, 1024),
                                                      pool_limits(2, 1024)}) {
    auto rt = orvel_core::task::Runtime::build({.worker_threads = 2});
    ASSERT_TRUE(rt);
    rt_ = std::move(*rt);
    web_ = dir_ / "web";
    fs::create_directories(web_);
    std::ofstream(web_ / "index.html") << "<html>app</html>";
    std::ofstream(web_ / "app.js") << "plain script";
    std::ofstream(web_ / "app.js.br") << "brotli";
    places_ = std::make_shared<Places>(limits, [](const guard::Standing&) { return true; });
    asio::ip::tcp::acceptor acceptor(rt_->executor(), {asio::ip::address_v4::loopback(), 0});
    port_ = acceptor.local_endpoint().port();
    auto [tx, rx] = orvel_core::task::watch(false);
    drain_.emplace(std::move(tx));
    http::Handler router = [site = web::Site(web_)](http::Request r) { return route(site, std::move(r)); };
    task_.emplace(rt_->spawn(serve(std::move(acceptor), std::move(router), places_, std::move(rx), 0, settings)));
  }

  void TearDown() override {
    if (drain_) drain_->send(true);
    if (task_) {
      EXPECT_TRUE(task_->blocking_join());
    }
  }

  // Waits until the table holds n connections (the server accepted them).
  void until_open(std::size_t n) {
    while (places_->open() != n) std::this_thread::sleep_for(1ms);
  }

  orvel_testing::TempDir dir_{"orvel-serve"};
  fs::path web_;
  std::unique_ptr<orvel_core::task::Runtime> rt_;
  std::shared_ptr<Places> places_;
  std::optional<orvel_core::task::WatchSender<bool>> drain_;
  std::optional<orvel_core::task::JoinHandle<void>> task_;
  std::uint16_t port_ = 0;
};

std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) + "\r\n";
}

// A WebSocket upgrade request for /ws with the protocol version given.
std::string upgrade_head(std::string_view version) {
  return get("/ws", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: " + std::string(version) +
                        "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
}

TEST_F(Serving, RequestsOfOneConnectionShareItsPlace) {
  start();
  RawClient one(port_), two(port_);
  ASSERT_TRUE(one.send(get("/place") + get("/place")));
  auto first = one.response(), second = one.response();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200u);
  EXPECT_EQ(first->body, second->body);
  ASSERT_TRUE(two.send(get("/place")));
  auto third = two.response();
  ASSERT_TRUE(third);
  EXPECT_NE(third->body, first->body);
}

TEST_F(Serving, OverlongHeadsAreRefused) {
  start();
  struct Case {
    const char* name;
    std::string bytes;
    unsigned status;
  };
  const Case cases[] = {
      {"request line", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"headers", "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"malformed", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"not http", "HELLO\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    client.send(c.bytes);
    auto r = client.response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(client.closed_by_server());
  }
  // A head of just under the limit is read.
  RawClient fits(port_);
  fits.send(get("/place", "X-Long: " + std::string(60000, 'a') + "\r\n"));
  auto r = fits.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
}

TEST_F(Serving, WhatTheProtocolCannotCarryIsNotWritten) {
  start();
  RawClient client(port_);
  ASSERT_TRUE(client.send(get("/bad-status") + get("/split")));
  auto bad = client.response();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500u);
  auto split = client.response();
  ASSERT_TRUE(split);
  EXPECT_EQ(split->status, 200u);
  EXPECT_FALSE(split->header("x-evil"));
  EXPECT_FALSE(split->header("set-cookie"));
  EXPECT_FALSE(split->header("bad name"));
  EXPECT_EQ(split->header("x-fine"), "kept");
}

TEST_F(Serving, ASlowOrSilentClientIsCutOffAfterTheHeaderTimeOut) {
  Settings s;
  s.header_timeout = 200ms;
  start(s);
  RawClient slow(port_), silent(port_);
  slow.send("GET /place HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(slow.closed_by_server());
  EXPECT_TRUE(silent.closed_by_server());
  // A kept-alive connection idle for as long ends the same way.
  RawClient idle(port_);
  idle.send(get("/place"));
  ASSERT_TRUE(idle.response());
  EXPECT_TRUE(idle.closed_by_server());
}

TEST_F(Serving, AConnectionThatNeverSignsInIsClosedAtItsCheck) {
  Settings s;
  s.check_every = 300ms;
  s.grace = 300ms;
  start(s);
  RawClient stranger(port_), signed_in(port_);
  ASSERT_TRUE(stranger.send(get("/place")));
  ASSERT_TRUE(stranger.response());
  ASSERT_TRUE(signed_in.send(get("/sign-in")));
  ASSERT_TRUE(signed_in.response());
  // The idle stranger is closed at the first check; the signed-in
  // connection outlives several checks.
  EXPECT_TRUE(stranger.closed_by_server());
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(signed_in.send(get("/place")));
  auto later = signed_in.response();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200u);
}

TEST_F(Serving, AHundredConnectionsAtOnceAreAllAnswered) {
  start();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 100; ++i) clients.push_back(std::make_unique<RawClient>(port_));
  for (auto& c : clients) ASSERT_TRUE(c->send(get("/place")));
  std::set<std::string> places;
  for (auto& c : clients) {
    auto r = c->response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    places.insert(r->body);
  }
  EXPECT_EQ(places.size(), 100u);
}

TEST_F(Serving, AFloodOfSilentConnectionsEndsTheOldestForANewcomer) {
  start({}, {PoolLimits{100, 3, 50}, pool_limits(1, 1024), pool_limits(2, 1024)});
  std::vector<std::unique_ptr<RawClient>> silent;
  for (std::size_t i = 1; i <= 3; ++i) {
    silent.push_back(std::make_unique<RawClient>(port_));
    until_open(i);
  }
  RawClient newcomer(port_);
  ASSERT_TRUE(newcomer.send(get("/place")));
  auto r = newcomer.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_TRUE(silent[0]->closed_by_server());
  EXPECT_EQ(places_->waiting(0), 3u);
}

TEST_F(Serving, BodiesAreReadByTheirHandlers) {
  start();
  RawClient client(port_);
  const std::string big(200000, 'b');
  ASSERT_TRUE(client.send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + big));
  auto r = client.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "200000");
  ASSERT_TRUE(client.send("POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  r = client.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "11");
  // A client that waits for the go-ahead before its body gets it.
  ASSERT_TRUE(client.send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  r = client.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 100u);
  ASSERT_TRUE(client.send("abc"));
  r = client.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "3");

  // A body the handler left unread ends the connection after the answer.
  RawClient unread(port_);
  ASSERT_TRUE(unread.send("POST /unread HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"));
  r = unread.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413u);
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(unread.closed_by_server());
}

TEST_F(Serving, ABodyThatStopsComingIsAnsweredAndTheConnectionEnds) {
  start();
  RawClient client(port_);
  ASSERT_TRUE(client.send("POST /body-short HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234"));
  auto r = client.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408u);
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(client.closed_by_server());

  // A client that ends its side in the middle of the body: the body fails.
  RawClient gone(port_);
  ASSERT_TRUE(gone.send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234"));
  gone.shutdown_send();
  r = gone.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400u);
}

TEST_F(Serving, AStreamedAnswerGoesOutInChunks) {
  start();
  RawClient client(port_);
  ASSERT_TRUE(client.send(get("/events")));
  auto r = client.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("transfer-encoding"), "chunked");
  EXPECT_EQ(r->body, "data: one\n\ndata: two\n\n:\n\n");
  ASSERT_TRUE(client.send(get("/place")));
  EXPECT_TRUE(client.response());
}

// Reads until the first part of an UntilGone stream has come.
bool first_part(RawClient& client) {
  std::string seen;
  while (!seen.ends_with("data: first\n\n\r\n")) {
    auto byte = client.read_exactly(1);
    if (!byte) return false;
    seen += *byte;
  }
  return true;
}

TEST_F(Serving, AStreamEndsAsSoonAsItsReaderHasGone) {
  start();
  // A reader that stops sending: the stream ends and the connection closes,
  // though the stream had nothing more to write.
  const int before = streams_let_go.load();
  RawClient half(port_);
  ASSERT_TRUE(half.send(get("/until-gone")));
  ASSERT_TRUE(first_part(half));
  EXPECT_EQ(streams_let_go.load(), before);
  half.shutdown_send();
  EXPECT_TRUE(half.closed_by_server());
  EXPECT_EQ(streams_let_go.load(), before + 1);
  // A reader that closes outright is let go of the same way.
  {
    RawClient closing(port_);
    ASSERT_TRUE(closing.send(get("/until-gone")));
    ASSERT_TRUE(first_part(closing));
  }
  for (int i = 0; i < 1000 && streams_let_go.load() < before + 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(streams_let_go.load(), before + 2);
}

TEST_F(Serving, BytesSentDuringAStreamBelongToTheNextRequest) {
  start();
  RawClient client(port_);
  ASSERT_TRUE(client.send(get("/brief")));
  ASSERT_TRUE(first_part(client));
  // Sent while the stream waits, read by the connection meanwhile.
  ASSERT_TRUE(client.send(get("/place")));
  EXPECT_EQ(client.read_exactly(5), std::optional<std::string>("0\r\n\r\n"));
  auto next = client.response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200u);
  EXPECT_FALSE(next->body.empty());
}

TEST_F(Serving, TheSiteThroughTheServer) {
  start();
  RawClient client(port_);
  ASSERT_TRUE(client.send(get("/")));
  auto page = client.response();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200u);
  EXPECT_EQ(page->body, "<html>app</html>");
  EXPECT_EQ(page->header("cache-control"), "no-cache");
  const std::string etag = page->header("etag").value_or("");
  ASSERT_FALSE(etag.empty());

  ASSERT_TRUE(client.send(get("/", "If-None-Match: " + etag + "\r\n")));
  auto same = client.response();
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 304u);
  EXPECT_FALSE(same->header("content-type"));

  ASSERT_TRUE(client.send("HEAD /app.js HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = client.response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->header("content-length"), "12");

  ASSERT_TRUE(client.send(get("/app.js", "Accept-Encoding: gzip, br\r\n")));
  auto br = client.response();
  ASSERT_TRUE(br);
  EXPECT_EQ(br->body, "brotli");
  EXPECT_EQ(br->header("content-encoding"), "br");

  struct Case {
    const char* method;
    const char* target;
    unsigned status;
  };
  const Case cases[] = {{"GET", "/../secret", 404}, {"GET", "/.env", 404},     {"GET", "/api/nothing", 404},
                        {"POST", "/auth/nothing", 404}, {"POST", "/anything", 405}, {"DELETE", "/", 405}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_TRUE(client.send(std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    auto r = client.response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("cache-control"), "no-store");
    EXPECT_EQ(r->header("x-content-type-options"), "nosniff");
  }
}

TEST_F(Serving, AWebSocketTakesTheConnectionOver) {
  start();
  RawClient client(port_);
  ASSERT_TRUE(client.send(get("/place")));
  auto place = client.response();
  ASSERT_TRUE(place);
  ASSERT_TRUE(client.send(upgrade_head("13")));
  auto r = client.response(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 101u);
  EXPECT_EQ(r->header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_FALSE(r->header("sec-websocket-protocol"));

  ASSERT_TRUE(client.send(testing::client_frame(0x1, "hello")));
  EXPECT_EQ(client.read_exactly(7), std::string("\x81\x05hello", 7));
  // The socket lives on with the place of the connection it came from.
  ASSERT_TRUE(client.send(testing::client_frame(0x1, "place")));
  EXPECT_EQ(client.read_exactly(2 + place->body.size()), "\x81" + std::string(1, static_cast<char>(place->body.size())) + place->body);
  // A binary message: the handler closes with 1003.
  ASSERT_TRUE(client.send(testing::client_frame(0x2, "x")));
  EXPECT_EQ(client.read_exactly(4), std::string("\x88\x02\x03\xeb", 4));
}

TEST_F(Serving, AWebSocketMessageOverTheLimitEndsTheSocket) {
  start();
  RawClient client(port_);
  ASSERT_TRUE(client.send(upgrade_head("13")));
  ASSERT_EQ(client.response(true).value_or(testing::Response{}).status, 101u);
  // A pong the client sends of its own is heard by the handler.
  ASSERT_TRUE(client.send(testing::client_frame(0xA, "")));
  EXPECT_EQ(client.read_exactly(12), std::string("\x81\x0apong heard", 12));
  // The head of a text frame one byte over 32 MiB.
  std::string head = testing::client_frame(0x1, "");
  head[1] = static_cast<char>(0x80 | 127);
  head.insert(2, std::string("\0\0\0\0\x02\0\0\x01", 8));
  ASSERT_TRUE(client.send(head));
  const std::string rest = client.rest();
  ASSERT_GE(rest.size(), 4u);
  EXPECT_EQ(rest.substr(0, 4), std::string("\x88\x02\x03\xf1", 4));  // closed with 1009, too big
}

TEST_F(Serving, AWebSocketRequestWithoutTheRightHeadersIsAPlainRequest) {
  start();
  RawClient client(port_);
  ASSERT_TRUE(client.send(upgrade_head("8")));
  auto r = client.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);  // the site's entry page: no upgrade was asked for
}

TEST_F(Serving, DrainingStopsAcceptingAndEndsIdleConnections) {
  start();
  RawClient idle(port_);
  ASSERT_TRUE(idle.send(get("/place")));
  ASSERT_TRUE(idle.response());
  drain_->send(true);
  EXPECT_TRUE(task_->blocking_join());
  task_.reset();
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_EQ(places_->open(), 0u);
}

}  // namespace
}  // namespace orvel_server::connections
