#include "orvel_server/hub/outbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <limits>

#include "orvel_core/task/spawn.hpp"

namespace orvel_server::hub {
namespace {

namespace task = orvel_core::task;
namespace wire = orvel_api::wire;
using orvel_api::fault::Fault;

Text text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// One client's writer, driven step by step on the test's own thread: each
// `settle` runs the writer until it waits again.
struct Writer {
  boost::asio::io_context ioc;
  SharedState state = std::make_shared<task::Guarded<OutboxState>>();
  std::optional<Outbox> outbox;
  std::optional<ClientQueue> queue;

  // A client queue of `room` frames, `filled` of them taken already.
  explicit Writer(std::size_t room, std::size_t filled = 0,
                  std::chrono::steady_clock::duration held_limit = kHeldLimit) {
    auto [qtx, qrx] = task::channel<Text>(room);
    for (std::size_t i = 0; i < filled; ++i) EXPECT_TRUE(qtx.try_send(text("q" + std::to_string(i + 1))));
    auto [otx, orx] = task::unbounded_channel<Out>();
    outbox.emplace(Outbox{std::move(otx), state});
    queue.emplace(std::move(qrx));
    task::spawn(ioc.get_executor(), write(std::move(orx), std::move(qtx), state, held_limit));
  }
  ~Writer() {
    outbox.reset();
    settle();
  }

  void direct(std::string s) { (void)outbox->out.send(Out{Out::Direct{text(std::move(s))}}); }
  void broadcast(std::string s) { offer_broadcast(*outbox, text(std::move(s))); }
  void settle() {
    ioc.restart();
    ioc.poll();
  }
  // The next frame the client reads, "" when none is there, "end" when
  // the writer has ended and the queue is empty.
  std::string read() {
    settle();
    auto r = queue->try_recv();
    settle();
    if (r) return **r;
    return r.error() == task::TryRecvError::Empty ? "" : "end";
  }
};

constexpr std::string_view kRefresh3 = R"({"type":"refresh_required","missed":3})";

TEST(HubOutbox, AClientWithRoomGetsEveryFrameInOrder) {
  Writer w(8);
  w.direct("hello");
  w.broadcast("b1");
  w.direct("reply");
  w.broadcast("b2");
  for (std::string_view want : {"hello", "b1", "reply", "b2", ""}) EXPECT_EQ(w.read(), want);
  EXPECT_FALSE(w.state->lock()->behind);
}

TEST(HubOutbox, BroadcastsMissedWhileFullAreToldAsOneRefresh) {
  Writer w(2, 2);
  w.broadcast("b1");
  w.broadcast("b2");
  w.broadcast("b3");
  w.settle();
  EXPECT_TRUE(w.state->lock()->behind);
  for (std::string_view want : {"q1", "q2"}) EXPECT_EQ(w.read(), want);
  EXPECT_EQ(w.read(), kRefresh3);
  EXPECT_FALSE(w.state->lock()->behind);
  w.broadcast("after");  // the writer has caught up: delivered again
  EXPECT_EQ(w.read(), "after");
  EXPECT_EQ(w.read(), "");
}

TEST(HubOutbox, ABroadcastWhileBehindIsCountedNeverQueued) {
  Writer w(1, 1);
  w.broadcast("b1");
  w.settle();
  ASSERT_TRUE(w.state->lock()->behind);
  w.broadcast("b2");  // counted by the hub's side alone
  w.broadcast("b3");
  EXPECT_EQ(w.read(), "q1");
  // The first count was owed before the others arrived; all three are told.
  std::uint64_t told = 0;
  for (int i = 0; i < 3 && told < 3; ++i) {
    const auto frame = w.read();
    ASSERT_NE(frame.find("refresh_required"), std::string::npos) << frame;
    told += std::stoull(frame.substr(frame.find("missed\":") + 8));
  }
  EXPECT_EQ(told, 3u);
  EXPECT_EQ(w.read(), "");
}

TEST(HubOutbox, AReplyWhileACountIsOwedComesAfterTheRefresh) {
  Writer w(2, 2);
  w.broadcast("b1");
  w.direct("reply");
  w.broadcast("b2");
  w.broadcast("b3");
  for (std::string_view want : {"q1", "q2"}) EXPECT_EQ(w.read(), want);
  EXPECT_EQ(w.read(), kRefresh3);
  EXPECT_EQ(w.read(), "reply");
  EXPECT_EQ(w.read(), "");
}

TEST(HubOutbox, ADirectFrameHeldTooLongEndsTheWriter) {
  Writer w(2, 2, std::chrono::steady_clock::duration::zero());
  w.direct("reply");
  w.settle();
  for (std::string_view want : {"q1", "q2", "end"}) EXPECT_EQ(w.read(), want);
  EXPECT_TRUE(w.outbox->out.is_closed());
}

TEST(HubOutbox, TheWriterEndsWhenEitherSideIsGone) {
  {
    Writer w(4);
    w.direct("hello");
    w.outbox.reset();
    EXPECT_EQ(w.read(), "hello");
    EXPECT_EQ(w.read(), "end");
  }
  {
    Writer w(4);
    w.queue.reset();
    w.direct("hello");
    w.settle();
    EXPECT_TRUE(w.outbox->out.is_closed());
  }
}

TEST(HubOutbox, TheMissedCountStopsAtItsLargestValue) {
  Writer w(1);
  {
    auto st = w.state->lock();
    st->behind = true;
    st->missed = std::numeric_limits<std::uint64_t>::max();
  }
  offer_broadcast(*w.outbox, text("x"));
  EXPECT_EQ(w.state->lock()->missed, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(w.queue->len(), 0u);
}

TEST(HubOutbox, AReplyThatCannotBeWrittenBecomesInvalid) {
  Writer w(4);
  orvel_api::answer::Answer unwritable(
      orvel_api::answer::Answer::Files{{orvel_api::path::Path(std::string("bad\xff"))}});
  send_reply(w.outbox->out, 7, wire::ServerMessage::Reply{7, wire::Outcome::Ok{unwritable}});
  send_frame(w.outbox->out, wire::ServerMessage::Reply{8, wire::Outcome::Ok{unwritable}});
  EXPECT_EQ(w.read(), R"({"type":"reply","id":7,"result":{"err":"Invalid"}})");
  EXPECT_EQ(w.read(), "");  // a frame that cannot be written is dropped
}

TEST(HubOutbox, AnOfferedFileGetsItsDownloadPath) {
  Files files;
  auto link = offer(files, "a.txt", "text/plain", Content::bytes("x"));
  ASSERT_TRUE(link);
  ASSERT_EQ(link->rfind("/api/files/", 0), 0u);
  EXPECT_TRUE(files.take(link->substr(11)));
  auto refused = offer(files, "big", "x", Content::file("/nonexistent/file"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Fault(Fault::Invalid{}));
}

}  // namespace
}  // namespace orvel_server::hub
