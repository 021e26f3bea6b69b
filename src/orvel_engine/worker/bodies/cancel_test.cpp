#include <gtest/gtest.h>

#include "orvel_core/task/select.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_engine/worker/bodies/body_reader.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_engine/worker/views/viewer.hpp"

namespace orvel_engine::worker {
namespace cancel_test {

namespace task = orvel_core::task;
using orvel_api::reader::ContentState;
using orvel_core::Err;

struct CancelRig {
  // A running read of `message` in `account`'s conversation "c", with its
  // content state Loading.
  task::JoinHandle<int> read(const std::string& account, const std::string& message, bool background,
                             std::vector<std::uint64_t> replies, std::optional<std::uint64_t> arrival = {}) {
    auto handle = task::spawn(d.rt->executor(), []() -> boost::asio::awaitable<int> {
      co_await task::sleep(std::chrono::hours(1));
      co_return 0;
    }());
    const MessageKey at{orvel_api::list::Key(account, "c"), message};
    d.w().bodies().fetches().watches.emplace(
        at, BodyWatch{arrival, std::move(replies), "1", source_gmail::http::Lane::make(2), handle.abort_handle()});
    d.w().read->content_states.lock()->insert_or_assign(read::ContentKey{at.first, at.second}, ContentState::Loading{});
    d.w().bodies().fetches().watches.at(at).background = background;
    return handle;
  }
  bool reading(const std::string& account, const std::string& message) {
    return d.w().bodies().fetches().watches.contains(MessageKey{orvel_api::list::Key(account, "c"), message});
  }
  std::size_t states() { return d.w().read->content_states.lock()->size(); }

  testing::DrivenWorker d;
};

// Warming stops: only the reads nobody waits for go, each announced.
TEST(CancelReads, SpeculativeReadsGoAndOthersStay) {
  CancelRig r;
  auto speculative = r.read("a", "m1", true, {});
  auto arrival = r.read("a", "m2", true, {}, 7);
  auto asked = r.read("a", "m3", false, {41});
  auto other = r.read("b", "m1", true, {});
  r.d.rig.changes();
  r.d.w().bodies().cancel_spec("a");
  EXPECT_FALSE(r.reading("a", "m1"));
  EXPECT_TRUE(r.reading("a", "m2"));
  EXPECT_TRUE(r.reading("a", "m3"));
  EXPECT_TRUE(r.reading("b", "m1"));
  EXPECT_EQ(r.states(), 3u);
  const auto changes = r.d.rig.changes();
  ASSERT_FALSE(changes.empty());
  EXPECT_TRUE(changes.back().reader);
  EXPECT_TRUE(r.d.answers(41).empty());
  const auto ended = r.d.rt->block_on(speculative.async_join());
  EXPECT_FALSE(ended);  // aborted
  r.d.w().jobs.abort_all();
}

// An account removed or signed in again: every read of it ends, each
// waiting request is answered Stale, and nothing of what was shown of it
// stays; another account's reads go on.
TEST(CancelReads, EveryReadOfTheAccountEndsStale) {
  CancelRig r;
  auto speculative = r.read("a", "m1", true, {});
  auto asked = r.read("a", "m2", false, {41, 42});
  auto other = r.read("b", "m1", false, {43});
  Worker& w = r.d.w();
  w.viewer().views().open_reader(orvel_api::list::Key("a", "c"), "9");
  w.viewer().views().set_scope("a", "inbox");
  w.viewer().views().set_scope("b", "inbox");
  w.bodies().fetches().warm_failed["a"].insert("m9");
  w.bodies().cancel_account_reads("a");
  EXPECT_FALSE(r.reading("a", "m1"));
  EXPECT_FALSE(r.reading("a", "m2"));
  EXPECT_TRUE(r.reading("b", "m1"));
  EXPECT_EQ(r.states(), 1u);
  EXPECT_EQ(r.d.only(41), Outcome(Err(Fault(Fault::Stale{}))));
  EXPECT_EQ(r.d.only(42), Outcome(Err(Fault(Fault::Stale{}))));
  EXPECT_TRUE(r.d.answers(43).empty());
  EXPECT_FALSE(w.viewer().views().open_reader());
  EXPECT_FALSE(w.viewer().views().scope("a"));
  EXPECT_TRUE(w.viewer().views().scope("b"));
  EXPECT_FALSE(w.bodies().fetches().warm_failed.contains("a"));
  other.abort();
}

}  // namespace cancel_test
}  // namespace orvel_engine::worker
