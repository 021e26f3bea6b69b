// A whole engine: reads go to the query threads and are answered while the
// owner thread is held up.

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "orvel_engine/engine.hpp"
#include "orvel_engine/read/testing.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_engine {
namespace engine_read_test {

using namespace std::chrono_literals;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using read::testing::parse;

// A host whose wake callback, once armed, holds the owner thread inside it
// until released: the owner is then busy with the host and nothing else.
struct HoldingHost {
  std::mutex m;
  std::condition_variable cv;
  bool armed = false;
  bool holding = false;
  bool released = false;

  std::function<void()> callback() {
    return [this] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      // The query threads' wakes pass; every other one comes from the owner's runtime.
      if (std::strncmp(name, "orvel-queries", 13) == 0) return;
      std::unique_lock lk(m);
      if (!armed) return;
      armed = false;
      holding = true;
      cv.notify_all();
      cv.wait(lk, [this] { return released; });
    };
  }

  bool wait_holding() {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 20s, [this] { return holding; });
  }

  void release() {
    std::lock_guard lk(m);
    released = true;
    cv.notify_all();
  }
};

// The reply to `id`, read by polling; none after 20 s. Other events are
// dropped, replies noted in `seen`.
std::optional<Event::Reply> reply_to(Engine& e, std::uint64_t id, std::set<std::uint64_t>& seen) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    while (auto ev = e.try_event()) {
      auto* r = std::get_if<Event::Reply>(&ev->v);
      if (!r) continue;
      seen.insert(r->id);
      if (r->id == id) return std::move(*r);
    }
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

TEST(EngineReads, AReadIsAnsweredWhileTheOwnerIsHeldUp) {
  orvel_store::testing::TempDir dir;
  HoldingHost host;
  api::Options o;
  o.profile = dir.path();
  o.demo = true;
  o.this_is_the_profile = true;
  auto started = Engine::start(std::move(o), host.callback());
  ASSERT_TRUE(started);
  auto engine = std::move(*started);
  std::set<std::uint64_t> seen;
  auto first = engine->submit(parse(R"({"CloseReaderFor":{"open":1}})"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(reply_to(*engine, *first, seen));

  auto conversations = orvel_store::testing::raw(dir.path() / "orvel.sqlite")
                           .query_one<std::string>("SELECT a||char(10)||id FROM conversations ORDER BY a,id LIMIT 1");
  ASSERT_TRUE(conversations) << conversations.error().message();
  const auto cut = conversations->find('\n');
  const std::string account = conversations->substr(0, cut);
  const std::string conversation = conversations->substr(cut + 1);

  {
    std::lock_guard lk(host.m);
    host.armed = true;
  }
  // With nothing unread the next wake reaches the host.
  while (auto ev = engine->try_event())
    if (auto* r = std::get_if<Event::Reply>(&ev->v)) seen.insert(r->id);
  auto held = engine->submit(parse(R"({"CloseReaderFor":{"open":2}})"));
  ASSERT_TRUE(held);
  ASSERT_TRUE(host.wait_holding());
  auto owner_id = engine->submit(parse(R"({"CloseReaderFor":{"open":3}})"));
  ASSERT_TRUE(owner_id);
  auto read_id = engine->submit(parse(R"({"Locate":")" + conversation + R"("})"));
  ASSERT_TRUE(read_id);

  auto read = reply_to(*engine, *read_id, seen);
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->result) << read->result.error().message();
  EXPECT_TRUE(*read->result == Answer(Answer::Located{{account, conversation}}));
  EXPECT_FALSE(seen.contains(*owner_id)) << "the owner answered while held";

  host.release();
  EXPECT_TRUE(reply_to(*engine, *owner_id, seen));
  Engine::join(std::move(engine));
}

}  // namespace engine_read_test
}  // namespace orvel_engine
