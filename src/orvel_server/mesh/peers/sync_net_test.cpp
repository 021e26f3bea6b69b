// The sync routes between two computers of one mesh, each with its real
// peer listener on the test computer's tailnet address
// (tests/servers/mesh_net.sh): the laptop follows through its engine peer
// handle, this computer leads with an engine whose requests the test
// answers. Pages, bodies, jobs and sends cross and come back as the
// laptop's engine records; refusals come back as its peer errors.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_mesh/identity_testing.hpp"
#include "orvel_server/mesh/listener.hpp"
#include "orvel_server/mesh/peer_sync.hpp"
#include "orvel_server/mesh/peer_testing.hpp"
#include "orvel_server/mesh/peers/handle.hpp"
#include "orvel_server/mesh/peers/peers_testing.hpp"
#include "orvel_server/mesh/sync_testing.hpp"

namespace orvel_server::mesh::peers {
namespace sync_net_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;
namespace repl = orvel_store::repl;
using namespace std::chrono_literals;
using orvel_api::fault::Fault;
using orvel_engine::mesh::Ask;

template <class T>
std::optional<PeerError> error_of(const orvel_core::Result<T, PeerError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

template <class A>
A* as(std::optional<Ask>& ask) {
  return ask ? std::get_if<A>(&ask->v) : nullptr;
}

// A call's result, waiting at most 30 s; none when it did not end.
template <class T>
std::optional<orvel_core::Result<T, PeerError>> result_of(task::JoinHandle<orvel_core::Result<T, PeerError>>& call) {
  auto got = task::block_on_branch_until(task::join(call), task::Clock::now() + 30s);
  if (!got || !*got) return std::nullopt;
  return std::move(**got);
}

// Whether `ready` holds within 10 s, looking every 50 ms.
template <class F>
bool eventually(F ready) {
  const auto until = task::Clock::now() + 10s;
  while (!ready()) {
    if (task::Clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class PeerSyncNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("ORVEL_MESH_NET")) GTEST_SKIP() << "runs on a computer of tests/servers/mesh_net.sh";
    rt = std::move(task::Runtime::build({.worker_threads = 2})).value();
  }
  std::unique_ptr<task::Runtime> rt;
};

// This computer leads "acc" and knows "acc2", led elsewhere; the laptop is
// a member of its mesh and knows where it listens. With `sweeping` false
// this computer's listener does not end the connections of servers that
// leave the list, so what a route answers them is seen, and the laptop does
// not listen, so it cannot learn from this computer that it was removed:
// what it meets is the route's answer alone.
struct Pair {
  Pair(const asio::any_io_executor& ex, bool sweeping) : here(ex), there(ex), sweeping(sweeping) {
    mesh::testing::admit(here.computer, there.computer);
    engine.serve(*here.served);
    engine.leads("acc", lead());
    engine.knows("acc2", "s_elsewhere", 7);
    auto [tx, rx] = task::watch(false);
    closed_tx.emplace(std::move(tx));
    std::shared_ptr<const http::Served> a = here.served;
    std::shared_ptr<const http::Served> b = there.served;
    if (sweeping) {
      listening.push_back(task::spawn(ex, listener::run(a, here.computer.core, here.places, rx)));
    } else {
      const listener::Addresses tailnet = [](orvel_api::mesh::Reach) -> asio::awaitable<std::vector<asio::ip::address_v4>> {
        co_return std::vector<asio::ip::address_v4>{asio::ip::make_address_v4("100.64.0.1")};
      };
      listening.push_back(task::spawn(ex, listener::listen(a, here.computer.core, here.places, rx, tailnet)));
    }
    if (sweeping) listening.push_back(task::spawn(ex, listener::run(b, there.computer.core, there.places, rx)));
  }

  bool up() {
    const bool bound = eventually([&] {
      return !here.core().listening().empty() && (!sweeping || !there.core().listening().empty());
    });
    if (!bound) return false;
    auto bytes = here.core().list_bytes();
    return bytes && there.core().merge(*bytes);
  }

  void down() {
    here.core().peers().clear();
    there.core().peers().clear();
    closed_tx->send(true);
    for (auto& l : listening) (void)l.blocking_join();
  }

  std::string lead() { return here.computer.id(); }
  std::string follower() { return there.computer.id(); }

  mesh::testing::Engine engine;
  mesh::testing::Serving here;
  mesh::testing::Serving there;
  bool sweeping;
  Handle laptop{there.computer.core};
  std::optional<task::WatchSender<bool>> closed_tx;
  std::vector<task::JoinHandle<void>> listening;
};

repl::Page page(std::uint64_t after) {
  repl::Page p;
  p.term = 2;
  p.after = after;
  p.to = after + 2;
  p.head = after + 2;
  p.caught_up = true;
  p.items.push_back(repl::Item{repl::Item::Rebind{"acc:1", "acc:1b"}});
  p.items.push_back(repl::Item{repl::Item::Conversation{"acc:t2", std::nullopt}});
  return p;
}

TEST_F(PeerSyncNet, TheFollowersCallsReachTheLeadsEngine) {
  Pair pair(rt->executor(), true);
  ASSERT_TRUE(pair.up());
  const auto lead = pair.lead();

  // A page: the wait of a minute is asked as 25 s, the follower's position
  // is noted, and the page the engine built comes back whole.
  auto call = rt->spawn(pair.laptop.changes(lead, "acc", 5, std::nullopt, 60s));
  auto asked = pair.engine.next();
  auto* wanted = as<Ask::Page>(asked);
  ASSERT_TRUE(wanted);
  EXPECT_EQ(wanted->after, 5u);
  EXPECT_EQ(wanted->wait, 25s);
  EXPECT_EQ(pair.here.core().peers().asked(pair.follower(), "acc"), 5u);
  wanted->reply.send(page(5));
  auto got = result_of(call);
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << orvel_core::json::debug_text(got->error());
  EXPECT_EQ(**got, page(5));

  // A page for another position than the one asked is not taken.
  auto wrong = rt->spawn(pair.laptop.changes(lead, "acc", 7, std::nullopt, 1s));
  auto again = pair.engine.next();
  ASSERT_TRUE(as<Ask::Page>(again));
  as<Ask::Page>(again)->reply.send(page(6));
  auto taken = result_of(wrong);
  ASSERT_TRUE(taken);
  EXPECT_EQ(error_of(*taken), PeerError(PeerError::Invalid{}));

  // A body, as the bytes the engine gave.
  const std::vector<std::uint8_t> bytes = {0, 1, 2, 255, 'x'};
  auto reading = rt->spawn(pair.laptop.body(lead, "acc", "acc:1", "2", 1));
  auto body = pair.engine.next();
  auto* part = as<Ask::Body>(body);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->entry, "acc:1");
  EXPECT_EQ(part->part, "2");
  EXPECT_EQ(part->opened, 1u);
  part->reply.send(bytes);
  auto read = result_of(reading);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, bytes);

  // Jobs, of which the engine takes one.
  repl::HandedJob job;
  job.j = 4;
  job.group = 2;
  job.entry = "acc:1";
  job.thread = "acc:t";
  job.verb = "flag";
  job.patches = {{"unread", true, false}};
  job.term = 2;
  auto handing = rt->spawn(pair.laptop.hand(lead, "acc", {job, job}));
  auto jobs = pair.engine.next();
  auto* handed = as<Ask::AcceptJobs>(jobs);
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->from, pair.follower());
  EXPECT_EQ(handed->jobs, (std::vector<repl::HandedJob>{job, job}));
  handed->reply.send(std::vector<std::int64_t>{4});
  auto accepted = result_of(handing);
  ASSERT_TRUE(accepted && *accepted);
  EXPECT_EQ(**accepted, std::vector<std::int64_t>{4});

  // A send, relayed without its blob file.
  repl::RelayedSend send;
  send.mid = "m1@host.example";
  send.account = "acc";
  send.raw = orvel_api::bytes::Bytes{'h', 'i'};
  send.envelope = {"to@example.com"};
  send.from = "me@example.com";
  send.draft.account = "acc";
  send.draft.attachments.resize(1);
  send.draft.attachments[0].blob = "blob-1";
  auto relaying = rt->spawn(pair.laptop.relay(lead, send));
  auto sends = pair.engine.next();
  auto* relayed = as<Ask::AcceptSend>(sends);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->send->mid, send.mid);
  EXPECT_EQ(relayed->send->draft.attachments[0].blob, "");
  relayed->reply.send(repl::RelayAck{send.mid, "sending"});
  auto ack = result_of(relaying);
  ASSERT_TRUE(ack && *ack);
  EXPECT_EQ(**ack, (repl::RelayAck{send.mid, "sending"}));

  // An account led elsewhere: the lead's refusal names the lead it knows.
  auto elsewhere = rt->spawn(pair.laptop.changes(lead, "acc2", 0, std::nullopt, 1s));
  auto not_lead = result_of(elsewhere);
  ASSERT_TRUE(not_lead);
  EXPECT_EQ(error_of(*not_lead), PeerError(PeerError::NotLead{"s_elsewhere", 7}));
  auto elsewhere_jobs = rt->spawn(pair.laptop.hand(lead, "acc2", {}));
  auto jobs_not_lead = result_of(elsewhere_jobs);
  ASSERT_TRUE(jobs_not_lead);
  EXPECT_EQ(error_of(*jobs_not_lead), PeerError(PeerError::NotLead{"s_elsewhere", 7}));
  // A stale position is Behind.
  auto behind = rt->spawn(pair.laptop.changes(lead, "acc", 50, std::nullopt, 1s));
  auto stale = pair.engine.next();
  ASSERT_TRUE(as<Ask::Page>(stale));
  as<Ask::Page>(stale)->reply.send(orvel_core::Err(Fault(Fault::Stale{})));
  auto late = result_of(behind);
  ASSERT_TRUE(late);
  EXPECT_EQ(error_of(*late), PeerError(PeerError::Behind{}));
  pair.down();
}

TEST_F(PeerSyncNet, ACallerHoldsAtMost32Requests) {
  Pair pair(rt->executor(), true);
  ASSERT_TRUE(pair.up());
  const auto lead = pair.lead();
  using Call = task::JoinHandle<orvel_core::Result<repl::Page, PeerError>>;
  std::vector<Call> calls;
  std::vector<Ask> held;
  // One at a time, each held by the engine before the next starts: the
  // connections sign in one by one.
  for (std::size_t i = 0; i < routes::kHeldPerCaller; ++i) {
    calls.push_back(rt->spawn(pair.laptop.changes(lead, "acc", i, std::nullopt, 25s)));
    auto asked = pair.engine.next();
    ASSERT_TRUE(as<Ask::Page>(asked)) << i;
    held.push_back(std::move(*asked));
  }
  EXPECT_EQ(routes::WAITING.held(pair.there.computer.key()), 32u);

  // The 33rd change request, and a jobs request, are refused with 503:
  // Unreachable, and the engine hears of neither.
  auto refused = rt->spawn(pair.laptop.changes(lead, "acc", 99, std::nullopt, 25s));
  auto answer = result_of(refused);
  ASSERT_TRUE(answer);
  EXPECT_EQ(error_of(*answer), PeerError(PeerError::Unreachable{}));
  auto handing = rt->spawn(pair.laptop.hand(lead, "acc", {}));
  auto jobs = result_of(handing);
  ASSERT_TRUE(jobs);
  EXPECT_EQ(error_of(*jobs), PeerError(PeerError::Unreachable{}));
  EXPECT_FALSE(pair.engine.next(200ms));

  // One of them is answered, and the next is admitted.
  std::get<Ask::Page>(held.front().v).reply.send(page(0));
  auto first = result_of(calls.front());
  ASSERT_TRUE(first && *first);
  auto next = rt->spawn(pair.laptop.changes(lead, "acc", 100, std::nullopt, 25s));
  auto admitted = pair.engine.next();
  ASSERT_TRUE(as<Ask::Page>(admitted));
  as<Ask::Page>(admitted)->reply.send(page(100));
  auto last = result_of(next);
  ASSERT_TRUE(last && *last);

  // The engine lets the rest go: each ends, and every slot is given back.
  held.clear();
  for (std::size_t i = 1; i < calls.size(); ++i) {
    auto ended = result_of(calls[i]);
    ASSERT_TRUE(ended) << i;
    EXPECT_EQ(error_of(*ended), PeerError(PeerError::Unreachable{}));
  }
  EXPECT_TRUE(eventually([&] { return routes::WAITING.held(pair.there.computer.key()) == 0; }));
  pair.down();
}

TEST_F(PeerSyncNet, AHeldRequestOfARemovedCallerIsRefused) {
  Pair pair(rt->executor(), false);
  ASSERT_TRUE(pair.up());
  // A tower stays in the list, so this computer keeps listening.
  const orvel_mesh::identity::testing::Signer tower;
  (void)testing::admit(pair.here.core(), tower.public_key(), "tower");
  auto call = rt->spawn(pair.laptop.changes(pair.lead(), "acc", 3, std::nullopt, 25s));
  auto asked = pair.engine.next();
  ASSERT_TRUE(as<Ask::Page>(asked));
  ASSERT_EQ(pair.here.core().remove_server(pair.follower(), std::nullopt).outcome, RemoveOutcome::Done);
  // Answered 401 "unknown" at once, on its connection: Refused, not
  // Unreachable as a cut connection would be.
  auto got = result_of(call);
  ASSERT_TRUE(got);
  EXPECT_EQ(error_of(*got), PeerError(PeerError::Refused{}));
  EXPECT_TRUE(eventually([&] { return routes::WAITING.held(pair.there.computer.key()) == 0; }));
  EXPECT_TRUE(eventually([&] { return as<Ask::Page>(asked)->reply.is_closed(); }));
  pair.down();
}

}  // namespace sync_net_test
}  // namespace orvel_server::mesh::peers
