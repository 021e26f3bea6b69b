// The engine's peer handle on one computer: the requests it builds, the
// pages it takes, what it answers at once, and its look-ups in the mesh
// state and the peer table. Calls between two computers are in
// sync_net_test.cpp.

#include "orvel_server/mesh/peers/handle.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_server/mesh/peer_testing.hpp"
#include "orvel_server/mesh/peers/peers_testing.hpp"

namespace orvel_server::mesh::peers {
namespace handle_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;
namespace repl = orvel_store::repl;
using namespace std::chrono_literals;
using Query = std::vector<std::pair<std::string, std::string>>;

TEST(PeerHandle, AChangeRequestCutsItsWaitAndCarriesItsQuery) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds wait;
    std::optional<std::string> seed;
    Query query;
    std::chrono::milliseconds time_limit;
  };
  const std::vector<Case> cases = {
      {"a wait of a minute", 60s, std::nullopt, {{"account", "acc"}, {"after", "12"}, {"wait", "25"}}, 55s},
      {"a wait in parts of a second", 3500ms, "cursor",
       {{"account", "acc"}, {"after", "12"}, {"wait", "3"}, {"seed", "cursor"}}, 33500ms},
      {"no wait", 0s, std::nullopt, {{"account", "acc"}, {"after", "12"}, {"wait", "0"}}, 30s},
      {"a wait below zero", -5s, std::nullopt, {{"account", "acc"}, {"after", "12"}, {"wait", "0"}}, 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = changes_request("acc", 12, c.seed, c.wait);
    EXPECT_EQ(r.method, Method::Get);
    EXPECT_EQ(r.path, "/mesh/v1/changes");
    EXPECT_EQ(r.query, c.query);
    EXPECT_FALSE(r.body);
    EXPECT_EQ(r.limit, 33'554'432u);
    EXPECT_EQ(r.time_limit, c.time_limit);
  }
  const auto body = body_request("acc", "acc:9", "1.2", 1);
  EXPECT_EQ(body.path, "/mesh/v1/body");
  EXPECT_EQ(body.query, (Query{{"account", "acc"}, {"entry", "acc:9"}, {"part", "1.2"}, {"opened", "1"}}));
  EXPECT_EQ(body.limit, 67'108'864u);
  EXPECT_EQ(body.time_limit, 90s);
}

TEST(PeerHandle, APageMustAnswerTheRequestItCameFor) {
  struct Case {
    const char* name;
    std::function<void(repl::Page&)> change;
    std::optional<std::string> seed;
    bool answers;
  };
  const std::vector<Case> cases = {
      {"as asked", [](repl::Page&) {}, std::nullopt, true},
      {"another after", [](repl::Page& p) { p.after = 6; }, std::nullopt, false},
      {"a resume no seed asked for", [](repl::Page& p) { p.resume = "c"; }, std::nullopt, false},
      {"the seed resumed", [](repl::Page& p) { p.resume = "c"; }, "c", true},
      {"another seed resumed", [](repl::Page& p) { p.resume = "d"; }, "c", false},
      {"no resume for a seed", [](repl::Page&) {}, "c", false},
      {"a next seed", [](repl::Page& p) { p.seed = std::string(256, '~'); }, std::nullopt, true},
      {"a next seed of 257 bytes", [](repl::Page& p) { p.seed = std::string(257, '~'); }, std::nullopt, false},
      {"a next seed with a space", [](repl::Page& p) { p.seed = "a b"; }, std::nullopt, false},
      {"an empty next seed", [](repl::Page& p) { p.seed = ""; }, std::nullopt, false},
      {"a head of 2^53", [](repl::Page& p) { p.head = 9'007'199'254'740'992u; }, std::nullopt, true},
      {"a head of 2^53 + 1", [](repl::Page& p) { p.head = 9'007'199'254'740'993u; }, std::nullopt, false},
      {"a term past 2^53", [](repl::Page& p) { p.term = 9'007'199'254'740'993u; }, std::nullopt, false},
      {"a position past 2^53", [](repl::Page& p) { p.to = 9'007'199'254'740'993u; }, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    repl::Page p;
    p.after = 5;
    p.to = 8;
    p.head = 8;
    c.change(p);
    EXPECT_EQ(page_answers(p, 5, c.seed), c.answers);
  }
}

// This computer, serving, with the laptop in its list; the core's runtime
// never runs, so no peer is kept in touch with and every nudge stays where
// it is.
struct Here {
  asio::io_context idle;
  mesh::testing::Serving serving{idle.get_executor()};
  mesh::testing::Computer& computer = serving.computer;
  mesh::testing::Computer laptop{idle.get_executor(), "laptop"};
  std::shared_ptr<Handle> handle;
  Here() {
    mesh::testing::admit(computer, laptop);
    handle = std::make_shared<Handle>(computer.core);
  }
  Core& core() { return *computer.core; }
  // Whether the laptop's keep-in-touch task was nudged since last asked.
  bool nudged() {
    auto peer = core().peers().get(laptop.id());
    EXPECT_TRUE(peer);
    return peer && task::block_on_branch_until(task::notified(peer->nudge()), task::Clock::now()).has_value();
  }
};

TEST(PeerHandle, TheRosterEndsWithThisServer) {
  Here here;
  orvel_engine::mesh::Peers& peers = *here.handle;
  EXPECT_EQ(peers.me(), here.computer.id());
  here.core().peers().claims_from(here.laptop.id(), {testing::claim("acc", here.laptop.id())});
  const auto before = static_cast<std::uint64_t>(now_ms());
  const auto roster = peers.roster();
  const auto after = static_cast<std::uint64_t>(now_ms());
  ASSERT_EQ(roster.size(), 2u);
  EXPECT_EQ(roster[0].id, here.laptop.id());
  EXPECT_EQ(roster[0].claims, std::vector<Claim>{testing::claim("acc", here.laptop.id())});
  EXPECT_EQ(roster[0].kind, orvel_mesh::list::Kind::Portable);
  EXPECT_TRUE(roster[0].reachable);
  const auto& me = roster[1];
  EXPECT_EQ(me.id, here.computer.id());
  EXPECT_TRUE(me.claims.empty());
  EXPECT_EQ(me.quiet, std::chrono::nanoseconds::zero());
  EXPECT_GE(me.at_ms, before);
  EXPECT_LE(me.at_ms, after);
  EXPECT_EQ(me.kind, orvel_mesh::list::Kind::Desktop);
  EXPECT_TRUE(me.reachable);

  // Removed, this server is no longer its own list's.
  here.core().told_removed();
  for (const auto& seen : peers.roster()) EXPECT_NE(seen.id, here.computer.id());
}

TEST(PeerHandle, WithoutAMeshStateThereIsNobody) {
  asio::io_context idle;
  orvel_testing::TempDir dir;
  auto off = std::make_shared<Core>(idle.get_executor(), dir.path(), "2.0.0",
                                    reach::Computer{.name = "desk", .machine = "m", .kind = orvel_mesh::list::Kind::Desktop},
                                    Core::State(OffReason::Unreadable));
  Handle handle(off);
  EXPECT_EQ(handle.me(), "");
  EXPECT_TRUE(handle.roster().empty());
  EXPECT_EQ(handle.preferred("acc"), std::nullopt);
}

TEST(PeerHandle, AClaimNudgesThePeersUnlessOnlyItsSequenceMoved) {
  Here here;
  orvel_engine::mesh::Peers& peers = *here.handle;
  auto claim = testing::claim("acc", here.computer.id(), testing::Role::Lead, 3);
  struct Step {
    const char* name;
    std::function<void(Claim&)> change;
    bool nudged;
  };
  const std::vector<Step> steps = {
      {"the account's first claim", [](Claim&) {}, true},
      {"the same again", [](Claim&) {}, false},
      {"only the sequence moved", [](Claim& c) { c.seq = 9; }, false},
      {"a release", [](Claim& c) { c.release = true; }, true},
      {"a final sequence", [](Claim& c) { c.final_seq = 9; }, true},
      {"a new term", [](Claim& c) { c.term = 2; }, true},
      {"signed in", [](Claim& c) { c.signed_in = true; }, true},
  };
  // The laptop's arrival in the list nudged it.
  EXPECT_TRUE(here.nudged());
  EXPECT_FALSE(here.nudged());
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change(claim);
    peers.claim(claim);
    EXPECT_EQ(here.nudged(), s.nudged);
  }
  // The newest claim is what the peers are told.
  EXPECT_EQ(here.core().peers().own_claims(here.core()), std::vector<Claim>{claim});
}

TEST(PeerHandle, ThePreferredServerIsTheLists) {
  Here here;
  EXPECT_EQ(here.handle->preferred("acc"), std::nullopt);
  ASSERT_TRUE(here.core().prefer("acc", here.laptop.id()));
  EXPECT_EQ(here.handle->preferred("acc"), here.laptop.id());
  EXPECT_EQ(here.handle->preferred("other"), std::nullopt);
}

template <class T>
std::optional<PeerError> error_of(const orvel_core::Result<T, PeerError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

TEST(PeerHandle, SomeCallsAreAnsweredWithoutAnyRequest) {
  // Were a request made, it would wait for the core's runtime, which never
  // runs: each answer here comes at once.
  Here here;
  auto rt = std::move(task::Runtime::build({.worker_threads = 1})).value();
  auto& h = *here.handle;
  const std::string laptop = here.laptop.id();
  EXPECT_EQ(error_of(rt->block_on(h.changes(laptop, "acc", 0, "a b", 1s))), PeerError(PeerError::Invalid{}));
  EXPECT_EQ(error_of(rt->block_on(h.changes(laptop, "acc", 0, "", 1s))), PeerError(PeerError::Invalid{}));
  EXPECT_EQ(error_of(rt->block_on(h.changes(laptop, "acc", 0, std::string(257, 'x'), 1s))),
            PeerError(PeerError::Invalid{}));
  EXPECT_EQ(error_of(rt->block_on(h.changes("s_nobody", "acc", 0, std::nullopt, 1s))),
            PeerError(PeerError::Refused{}));
  EXPECT_EQ(error_of(rt->block_on(h.body("s_nobody", "acc", "acc:1", "1", 0))), PeerError(PeerError::Refused{}));
  EXPECT_EQ(error_of(rt->block_on(h.hand("s_nobody", "acc", {}))), PeerError(PeerError::Refused{}));
  EXPECT_EQ(error_of(rt->block_on(h.relay("s_nobody", {}))), PeerError(PeerError::Refused{}));
}

// Sets the flag when the frame holding it goes.
struct Gone {
  std::shared_ptr<std::atomic<bool>> flag;
  ~Gone() { flag->store(true); }
};

asio::awaitable<orvel_core::Result<int, PeerError>> forever(std::shared_ptr<std::atomic<bool>> started,
                                                            std::shared_ptr<std::atomic<bool>> ended) {
  Gone gone{std::move(ended)};
  started->store(true);
  co_await task::sleep(1h);
  co_return 1;
}

asio::awaitable<orvel_core::Result<int, PeerError>> failing() {
  throw std::runtime_error("lost");
  co_return 1;
}

asio::awaitable<orvel_core::Result<int, PeerError>> answering() { co_return orvel_core::Err(PeerError(PeerError::Behind{})); }

TEST(PeerHandle, ARunningRequestEndsWithItsWaiter) {
  auto service = std::move(task::Runtime::build({.worker_threads = 1})).value();
  auto engine = std::move(task::Runtime::build({.worker_threads = 1})).value();
  const auto ex = service->executor();

  // Its own result passes unchanged; a failed task is Unreachable.
  // Named: this compiler does not hand a temporary to a coroutine safely.
  auto answer = answering();
  EXPECT_EQ(error_of(engine->block_on(run<int>(ex, std::move(answer)))), PeerError(PeerError::Behind{}));
  auto failure = failing();
  EXPECT_EQ(error_of(engine->block_on(run<int>(ex, std::move(failure)))), PeerError(PeerError::Unreachable{}));

  // The engine stops waiting: the request's task is aborted.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto work = forever(started, ended);
  auto waiter = engine->spawn(run<int>(ex, std::move(work)));
  for (int i = 0; i < 500 && !started->load(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(started->load());
  EXPECT_FALSE(ended->load());
  waiter.abort();
  for (int i = 0; i < 500 && !ended->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended->load());
}

}  // namespace handle_test
}  // namespace orvel_server::mesh::peers
