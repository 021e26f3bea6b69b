#include "orvel_engine/worker/mesh/follow.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <tuple>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/bodies/body_reader.hpp"
#include "orvel_engine/worker/bodies/fake_threads.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/sources_testing.hpp"
#include "orvel_engine/worker/sync/demo_testing.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_store/reading/reader_reads.hpp"

namespace orvel_engine::worker {
namespace follow_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using orvel_api::answer::Answer;
using orvel_api::reader::ContentState;
using orvel_core::Err;
using orvel_core::Result;
using roles::LeadState;

// A lead that answers every body request as the test says, or never.
class LeadPeers : public testing::NoPeers {
 public:
  using Call = std::tuple<std::string, std::string, std::string, std::string, std::uint8_t>;
  mesh::Remote<std::vector<std::uint8_t>> body(std::string server, std::string account, std::string entry,
                                               std::string part, std::uint8_t opened) override {
    {
      std::lock_guard lock(m_);
      calls_.emplace_back(server, account, entry, part, opened);
    }
    if (hang) co_await task::sleep(std::chrono::hours(1));
    if (fail) co_return Err(mesh::PeerError(mesh::PeerError::Refused{}));
    co_return std::vector<std::uint8_t>{'o', 'k'};
  }
  std::vector<Call> calls() {
    std::lock_guard lock(m_);
    return calls_;
  }
  bool fail = false;
  bool hang = false;

 private:
  std::mutex m_;
  std::vector<Call> calls_;
};

api::Options with_peers(std::shared_ptr<mesh::Peers> peers) {
  api::Options o;
  o.peers = std::move(peers);
  return o;
}

// A demonstration account followed on this computer: another server leads
// it, and its bodies are missing here.
struct FollowRig {
  explicit FollowRig(bool sign_in = false) : d(with_peers(peers)) {
    if (!d.rt || !d.rig.worker) return;
    auto all = testing::pull_first_demo_account(w(), *d.rt, 20261125);
    EXPECT_FALSE(all.empty());
    if (all.empty()) return;
    account = all.front();
    if (sign_in) testing::add_google_record(w(), account);
    testing::gmail_manifests(w(), account);
    w().accounts().track(account);
    w().bodies().fetches().threads = threads;
    // The roles have read the roster before and decided the lead; the
    // roles turns after a peer task leave the side as it is.
    roles().ticked = true;
    lead(LeadState::Known{"lead-1", 3});
    // A conversation with enough missing messages that a Gmail account
    // reads it whole.
    auto conversations =
        w().store.connection().query_rows<std::string>("SELECT DISTINCT conversation FROM entries WHERE a=?1", account);
    EXPECT_TRUE(conversations);
    for (auto& [c] : *conversations) {
      auto missing = w().store.reader_reads().missing_in_conversation(account, c);
      if (missing && *missing >= kThreadRead) {
        key = orvel_api::list::Key(account, c);
        break;
      }
    }
    EXPECT_FALSE(key.id.empty());
    auto entries = w().store.connection().query_rows<std::string>(
        "SELECT id FROM entries WHERE a=?1 AND conversation=?2 ORDER BY id", key.account, key.id);
    EXPECT_TRUE(entries && !entries->empty());
    if (entries && !entries->empty()) message = std::get<0>(entries->front());
  }
  Worker& w() { return d.w(); }
  roles::Mesh& roles() { return w().mesh().link().roles; }

  void lead(LeadState state) {
    roles().sides.insert_or_assign(account, roles::Side::make(std::move(state), std::chrono::steady_clock::now(),
                                                              orvel_core::time::now_ms()));
  }
  // Runs `f` on the runtime, as the owner loop runs its handlers.
  template <class F>
  auto owner(F f) {
    return d.rt->block_on([](F f) -> asio::awaitable<decltype(f())> { co_return f(); }(std::move(f)));
  }
  Result<void, Fault> queue(std::uint64_t reply, bool background = false) {
    return owner([&] { return w().bodies().queue_body(reply, key, message, background); });
  }
  // The parts of the message arrive, as a copied page brings them.
  void parts_arrive() {
    EXPECT_TRUE(w().store.connection().execute("DELETE FROM parts WHERE a=?1 AND entry=?2", account, message));
  }
  std::optional<ContentState> state() {
    auto states = w().read->content_states.lock();
    auto it = states->find(read::ContentKey{key, message});
    if (it == states->end()) return std::nullopt;
    return it->second;
  }
  follow::OpeningKey at() const { return {key, message}; }

  std::shared_ptr<LeadPeers> peers = std::make_shared<LeadPeers>();
  std::shared_ptr<testing::FakeThreads> threads = std::make_shared<testing::FakeThreads>();
  testing::DrivenWorker d;
  std::string account;
  orvel_api::list::Key key;
  std::string message;
};

Outcome hydrated() { return Outcome(Answer(Answer::Hydrated{})); }
Outcome offline() { return Outcome(Err(Fault(Fault::Offline{}))); }

// A follower asks the lead once for the message's first missing part and
// waits; later requests only join the wait, warming asks nothing. When the
// part has arrived every waiting request is answered.
TEST(ReadThroughLead, AsksOnceAndAnswersWhenThePartArrives) {
  FollowRig r;
  ASSERT_FALSE(r.message.empty());
  const auto parts = r.w().store.reader_reads().missing_parts(r.account, r.key.id, r.message);
  ASSERT_TRUE(parts && !parts->empty());
  const std::uint64_t first = 41;
  const std::uint64_t second = 42;
  ASSERT_TRUE(r.queue(first));
  ASSERT_TRUE(r.queue(second));
  ASSERT_TRUE(r.queue(0, true));
  ASSERT_TRUE(r.roles().openings.contains(r.at()));
  EXPECT_EQ(r.roles().openings.at(r.at()).replies, (std::vector<std::uint64_t>{first, second}));
  EXPECT_EQ(r.state(), ContentState(ContentState::Loading{}));
  // Nothing is read from the provider here.
  EXPECT_TRUE(r.w().bodies().fetches().watches.empty());
  EXPECT_TRUE(r.w().bodies().fetches().thread_waits.empty());
  r.d.run_jobs();
  const auto calls = r.peers->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], LeadPeers::Call("lead-1", r.account, r.message, parts->front(), 1));
  // The lead answered: the opening waits for the part itself.
  EXPECT_TRUE(r.roles().openings.contains(r.at()));
  EXPECT_TRUE(r.d.answers(first).empty());
  EXPECT_EQ(r.w().mesh().roles_due(), r.roles().openings.at(r.at()).deadline);

  r.w().mesh().drive_opening();
  EXPECT_TRUE(r.roles().openings.contains(r.at()));
  r.d.rig.changes();
  r.parts_arrive();
  r.w().mesh().drive_opening();
  EXPECT_FALSE(r.roles().openings.contains(r.at()));
  EXPECT_FALSE(r.state());
  EXPECT_EQ(r.d.only(first), hydrated());
  EXPECT_EQ(r.d.only(second), hydrated());
  EXPECT_FALSE(r.w().mesh().roles_due());
  const auto changes = r.d.rig.changes();
  ASSERT_FALSE(changes.empty());
  EXPECT_TRUE(changes.back().reader);
}

// When the lead fails, or the part is not here by the deadline, the
// follower reads around it: from the provider where it has a sign-in of the
// account, else the requests fail Offline.
TEST(ReadThroughLead, ReadsAroundALeadThatFailsOrIsSlow) {
  struct Case {
    const char* name;
    bool sign_in;
    bool lead_fails;  // else the deadline passes
  };
  for (const auto& c : std::vector<Case>{{"lead fails, no sign-in", false, true},
                                         {"too slow, no sign-in", false, false},
                                         {"lead fails, signed in", true, true},
                                         {"too slow, signed in", true, false}}) {
    SCOPED_TRACE(c.name);
    FollowRig r(c.sign_in);
    ASSERT_FALSE(r.message.empty());
    r.peers->fail = c.lead_fails;
    const std::uint64_t id = 41;
    ASSERT_TRUE(r.queue(id));
    if (c.lead_fails && !c.sign_in) {
      r.d.run_jobs();
    } else if (c.lead_fails) {
      // The lead's failure handed back, before the read it leads to runs.
      r.owner([&] {
        r.w().mesh().came(roles::Came(roles::Came::Read{r.at(), Err(mesh::PeerError(mesh::PeerError::Refused{}))}));
      });
    } else {
      r.roles().openings.at(r.at()).deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
      r.owner([&] { r.w().mesh().drive_opening(); });
    }
    EXPECT_FALSE(r.roles().openings.contains(r.at()));
    EXPECT_TRUE(r.roles().direct.empty());
    if (!c.sign_in) {
      EXPECT_EQ(r.state(), ContentState(ContentState::Failed{Fault(Fault::Offline{})}));
      EXPECT_EQ(r.d.only(id), offline());
      continue;
    }
    // The request went to the provider: here a whole-conversation read.
    ASSERT_TRUE(r.w().bodies().fetches().thread_waits.contains(r.key));
    EXPECT_EQ(r.w().bodies().fetches().thread_waits.at(r.key),
              (std::vector<std::pair<std::uint64_t, std::string>>{{id, r.message}}));
    EXPECT_EQ(r.state(), ContentState(ContentState::Loading{}));
  }
}

// Without a known lead the account is read here when this computer can; a
// message with nothing missing is answered at once; a result for an
// opening that already ended changes nothing.
TEST(ReadThroughLead, NoLeadNothingMissingAndLateResults) {
  {
    SCOPED_TRACE("no lead, no sign-in");
    FollowRig r;
    r.lead(LeadState::Unknown{});
    auto queued = r.queue(0);
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error(), Fault(Fault::Offline{}));
    EXPECT_TRUE(r.roles().openings.empty());
  }
  {
    SCOPED_TRACE("no lead, signed in");
    FollowRig r(true);
    r.lead(LeadState::Unknown{});
    ASSERT_TRUE(r.queue(0));
    EXPECT_TRUE(r.roles().openings.empty());
    EXPECT_TRUE(r.w().bodies().fetches().thread_waits.contains(r.key));
  }
  {
    SCOPED_TRACE("nothing missing");
    FollowRig r;
    r.parts_arrive();
    const std::uint64_t id = 41;
    ASSERT_TRUE(r.queue(id));
    EXPECT_EQ(r.d.only(id), hydrated());
    EXPECT_TRUE(r.roles().openings.empty());
    EXPECT_TRUE(r.peers->calls().empty());
  }
  {
    SCOPED_TRACE("a failed read after the opening ended");
    FollowRig r;
    const std::uint64_t id = 41;
    ASSERT_TRUE(r.queue(id));
    r.parts_arrive();
    r.w().mesh().drive_opening();
    ASSERT_EQ(r.d.only(id), hydrated());
    r.owner([&] {
      r.w().mesh().came(roles::Came(roles::Came::Read{r.at(), Err(mesh::PeerError(mesh::PeerError::Unreachable{}))}));
    });
    EXPECT_FALSE(r.state());
    EXPECT_TRUE(r.w().bodies().fetches().thread_waits.empty());
    EXPECT_TRUE(r.w().bodies().fetches().watches.empty());
  }
}

// A peer that does not answer within the bound is cancelled and counts as
// unreachable.
TEST(ReadThroughLead, AHangingPeerCallEndsUnreachable) {
  auto built = task::Runtime::build({});
  ASSERT_TRUE(built);
  auto rt = std::move(*built);
  auto peers = std::make_shared<LeadPeers>();
  peers->hang = true;
  auto got = rt->block_on([](std::shared_ptr<LeadPeers> p) -> asio::awaitable<Result<std::vector<std::uint8_t>, mesh::PeerError>> {
    auto call = p->body("lead-1", "a", "m", "1", 1);
    co_return co_await follow::within(std::move(call), std::chrono::milliseconds(20));
  }(peers));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), mesh::PeerError(mesh::PeerError::Unreachable{}));
  rt->shutdown();
}

}  // namespace follow_test
}  // namespace orvel_engine::worker
