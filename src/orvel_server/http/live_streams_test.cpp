// The WebSocket of /api/connect and the event stream of /api/events over a
// hub of a scripted engine, with a socket of the test's own: the refusal
// when a principal's streams are full, the Full reply when its requests
// fill the hub's room, the close after silence, the keep-alive comment and
// the end of a stream whose reader has gone.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "orvel_core/task/channel.hpp"
#include "orvel_server/guard/guard.hpp"
#include "orvel_server/http/events.hpp"
#include "orvel_server/http/served_testing.hpp"
#include "orvel_server/http/socket.hpp"
#include "orvel_server/http/streams.hpp"
#include "orvel_server/hub/hub_testing.hpp"
#include "orvel_server/hub/room.hpp"

namespace orvel_server::http {
namespace {

using namespace std::chrono_literals;
using Kind = WebSocket::Message::Kind;
using Message = WebSocket::Message;

// What the service did on the test's socket.
struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Message> sent;
  std::optional<std::uint16_t> closed;

  // Waits (within a generous bound) until a sent text holds `part`.
  bool wait_for_text(std::string_view part) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 30s, [&] {
      for (const auto& s : sent)
        if (s.kind == Kind::Text && s.data.find(part) != std::string::npos) return true;
      return false;
    });
  }
  std::vector<Message> all() {
    std::lock_guard lk(m);
    return sent;
  }
};

class TestSocket final : public WebSocket {
 public:
  TestSocket(orvel_core::task::Receiver<Message> rx, std::shared_ptr<Seen> seen)
      : rx_(std::move(rx)), seen_(std::move(seen)) {}
  orvel_core::task::Receiver<Message>& incoming() override { return rx_; }
  asio::awaitable<bool> send(Message message, std::chrono::steady_clock::duration) override {
    {
      std::lock_guard lk(seen_->m);
      seen_->sent.push_back(std::move(message));
    }
    seen_->cv.notify_all();
    co_return true;
  }
  asio::awaitable<bool> close(std::uint16_t code, std::chrono::steady_clock::duration) override {
    {
      std::lock_guard lk(seen_->m);
      seen_->closed = code;
    }
    seen_->cv.notify_all();
    co_return true;
  }

 private:
  orvel_core::task::Receiver<Message> rx_;
  std::shared_ptr<Seen> seen_;
};

struct Rigs {
  hub::testing::Rig hub;
  testing::ServedRig front;
  Rigs() { front.served->hub = std::make_shared<hub::Hub>(*hub.hub); }
  std::shared_ptr<const Served> served() const { return front.served; }

  // A request of the password holder, and its standing.
  Request by_password(std::string target) const {
    return front.request("GET", std::move(target), {{"Authorization", front.password_header()}});
  }
  guard::Standing password_standing(const Request& r) const {
    return {guard::Principal::password(), r.arrival->host, front.served->auth->generation()};
  }
  Request upgrade(Request r) const {
    r.websocket = true;
    return r;
  }
  std::optional<Slot> slot(const guard::Standing& standing) const {
    auto g = front.served->guard;
    return front.served->streams->take([g](const guard::Standing& s) { return g->stands(s); }, standing);
  }
};

TEST(LiveStreams, APrincipalsNinthStreamIsRefusedWithNothingAttached) {
  Rigs rigs;
  auto first = rigs.by_password("/api/events");
  const auto standing = rigs.password_standing(first);
  std::vector<Slot> held;
  for (int i = 0; i < 8; ++i) {
    auto s = rigs.slot(standing);
    ASSERT_TRUE(s);
    held.push_back(std::move(*s));
  }
  const auto attached = rigs.hub.hub->connections_made();
  auto events_refused = testing::run(events(rigs.served(), std::move(first)));
  EXPECT_EQ(events_refused.status, 503u);
  EXPECT_TRUE(events_refused.body.empty());
  EXPECT_FALSE(events_refused.stream);
  auto socket_refused = testing::run(socket(rigs.served(), rigs.upgrade(rigs.by_password("/api/connect"))));
  EXPECT_EQ(socket_refused.status, 503u);
  EXPECT_TRUE(socket_refused.body.empty());
  EXPECT_FALSE(socket_refused.upgrade);
  EXPECT_EQ(rigs.hub.hub->connections_made(), attached);
  // The local application still gets its streams.
  auto local = testing::run(events(rigs.served(), rigs.front.local("GET", "/api/events")));
  EXPECT_EQ(local.status, 200u);
  EXPECT_TRUE(local.stream);
  // One let go makes room for the next.
  held.pop_back();
  auto again = testing::run(socket(rigs.served(), rigs.upgrade(rigs.by_password("/api/connect"))));
  EXPECT_EQ(again.status, 101u);
  EXPECT_TRUE(again.upgrade);
}

TEST(LiveStreams, ACommandBeyondThePrincipalsRoomIsAnsweredFullAndTheSocketGoesOn) {
  Rigs rigs;
  auto request = rigs.by_password("/api/connect");
  const auto standing = rigs.password_standing(request);
  auto slot = rigs.slot(standing);
  ASSERT_TRUE(slot);
  // Requests of the same principal that wait in the hub hold its room.
  auto filled = hub::Room::take(rigs.hub.hub->room(), guard::Principal::password(), hub::kRoomEach);
  ASSERT_TRUE(filled);

  auto [tx, rx] = orvel_core::task::channel<Message>(4);
  auto seen = std::make_shared<Seen>();
  auto open = rigs.hub.rt->spawn(socket_open(rigs.served(), std::make_unique<TestSocket>(std::move(rx), seen),
                                             standing, std::move(request),
                                             std::make_shared<Slot>(std::move(*slot))));
  ASSERT_TRUE(seen->wait_for_text(R"("type":"hello")"));
  ASSERT_TRUE(tx.try_send(Message{Kind::Text, R"({"id":5,"command":"Directory"})"}));
  ASSERT_TRUE(seen->wait_for_text(R"({"type":"reply","id":5,"result":{"err":"Full"}})"));
  EXPECT_TRUE(rigs.hub.submissions().empty());

  // With the room given back the next command reaches the engine.
  filled.reset();
  ASSERT_TRUE(tx.try_send(Message{Kind::Text, R"({"id":6,"command":"Directory"})"}));
  ASSERT_TRUE(rigs.hub.submitted(1));
  // The client's end of the stream ends the connection without a close frame.
  { auto gone = std::move(tx); }
  EXPECT_TRUE(open.blocking_join());
  std::lock_guard lk(seen->m);
  EXPECT_FALSE(seen->closed);
}

TEST(LiveStreams, ASilentClientIsPingedThenClosedWith1001) {
  Rigs rigs;
  auto request = rigs.front.local("GET", "/api/connect");
  const guard::Standing standing{guard::Principal::local(), request.arrival->host, 0};
  auto slot = rigs.slot(standing);
  ASSERT_TRUE(slot);
  auto [tx, rx] = orvel_core::task::channel<Message>(4);
  auto seen = std::make_shared<Seen>();
  // Shorter than the service's own pace: silent for 2.5 s, a ping due at
  // every one-second tick.
  const Pace pace{2500ms, 100ms};
  rigs.hub.rt->block_on(socket_open(rigs.served(), std::make_unique<TestSocket>(std::move(rx), seen), standing,
                                    std::move(request), std::make_shared<Slot>(std::move(*slot)), pace));
  std::size_t pings = 0;
  for (const auto& m : seen->all()) pings += m.kind == Kind::Ping ? 1 : 0;
  EXPECT_GE(pings, 1u);
  std::lock_guard lk(seen->m);
  EXPECT_EQ(seen->closed, std::optional<std::uint16_t>(1001));
  // The slot went with the connection.
  EXPECT_EQ(rigs.front.served->streams->size(), 0u);
  (void)tx;
}

TEST(LiveStreams, TheEventStreamSaysHelloThenKeepsAliveUntilItsReaderGoes) {
  Rigs rigs;
  auto answer = testing::run(events_every(rigs.served(), rigs.front.local("GET", "/api/events"), 50ms));
  ASSERT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.headers.get("content-type"), std::optional<std::string_view>("text/event-stream"));
  EXPECT_EQ(answer.headers.get("cache-control"), std::optional<std::string_view>("no-cache"));
  ASSERT_TRUE(answer.stream);
  EXPECT_EQ(rigs.front.served->streams->size(), 1u);
  auto [reader, gone] = orvel_core::task::channel<std::monostate>(1);
  auto hello = rigs.hub.rt->block_on(answer.stream->next(gone));
  ASSERT_TRUE(hello);
  EXPECT_TRUE(hello->starts_with("data: {")) << *hello;
  EXPECT_NE(hello->find(R"("type":"hello")"), std::string::npos) << *hello;
  EXPECT_TRUE(hello->ends_with("}\n\n"));
  // Nothing else to say: a comment after each quiet spell.
  for (int i = 0; i < 2; ++i) {
    auto quiet = rigs.hub.rt->block_on(answer.stream->next(gone));
    ASSERT_TRUE(quiet);
    EXPECT_EQ(*quiet, ":\n\n");
  }
  // The reader has gone: the stream ends, and dropping it frees its slot.
  { auto went = std::move(reader); }
  EXPECT_FALSE(rigs.hub.rt->block_on(answer.stream->next(gone)));
  answer.stream.reset();
  EXPECT_EQ(rigs.front.served->streams->size(), 0u);
}

}  // namespace
}  // namespace orvel_server::http
