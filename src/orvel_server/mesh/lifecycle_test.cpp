#include "orvel_server/mesh/lifecycle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "orvel_engine/log.hpp"
#include "orvel_mesh/identity_testing.hpp"
#include "orvel_server/auth/auth.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/mesh_testing.hpp"
#include "orvel_server/mesh/peers/table.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace mesh_lifecycle_test {

namespace api = orvel_api::mesh;
namespace list = orvel_mesh::list;
namespace mesh = orvel_server::mesh;
namespace task = orvel_core::task;
namespace engine = orvel_engine::mesh;
using mesh::Change;
using mesh::Own;
using mesh::Publisher;
using mesh::testing::MeshRig;
using namespace std::chrono_literals;

void admit(mesh::Core& core, const orvel_mesh::identity::PublicKey& key) {
  auto added = core.change([&](Own& own) -> orvel_core::Result<Change<bool>, orvel_mesh::Error> {
    list::Server s{.id = orvel_mesh::identity::server_id(key), .name = "laptop", .kind = list::Kind::Portable,
                   .key = key, .added_by = own.id(), .added_ms = mesh::now_ms(), .facts = {}};
    if (auto r = own.list.add_server(*own.identity, s); !r) return orvel_core::Err(r.error());
    return Change<bool>{true, {}};
  });
  EXPECT_TRUE(added && *added);
}

// The mesh view the hub gives its clients now.
api::MeshView published(MeshRig& rig) {
  auto mesh = rig.hub_rig->command(orvel_server::hub::testing::local(), R"({"Mesh":null})");
  EXPECT_TRUE(mesh);
  if (!mesh) return {};
  return std::get<orvel_api::answer::Answer::Mesh>(mesh->v).value;
}

// The next request on the engine's mesh queue of the kind asked for; the
// notifications before it are skipped.
template <class Kind>
std::optional<Kind> next_ask(MeshRig& rig, task::Instant deadline) {
  for (;;) {
    auto got = rig.asks->blocking_recv_until(deadline);
    if (!got) return std::nullopt;
    if (auto* wanted = std::get_if<Kind>(&got->v)) return std::move(*wanted);
  }
}

bool logged(std::string_view detail) {
  const auto lines = orvel_engine::log::recent_log();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const auto& l) { return l.label == "mesh" && l.detail == detail; });
}

TEST(MeshLifecycle, TheClosedFlag) {
  auto [tx, rx] = task::watch<bool>(false);
  auto waker = task::Waker::make();
  auto open = mesh::closed(rx);
  EXPECT_FALSE(open.poll(waker));
  tx.send(false);
  EXPECT_FALSE(open.poll(waker));
  tx.send(true);
  EXPECT_TRUE(open.poll(waker));

  // Its sender gone, the flag counts as set.
  auto [gone_tx, gone_rx] = task::watch<bool>(false);
  auto gone = mesh::closed(gone_rx);
  EXPECT_FALSE(gone.poll(waker));
  { auto dropped = std::move(gone_tx); }
  EXPECT_TRUE(gone.poll(waker));
}

TEST(MeshLifecycle, SleepIsSeenWhenTheWallClockRunsAhead) {
  struct Case {
    const char* name;
    std::chrono::system_clock::duration wall;
    std::chrono::steady_clock::duration mono;
    bool slept;
  };
  const Case cases[] = {
      {"awake", 30s, 30s, false},
      {"ten seconds ahead", 40s, 30s, false},
      {"more than ten ahead", 41s, 30s, true},
      {"asleep for an hour", 3600s, 2s, true},
      {"set back by hand", -3600s, 2s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mesh::slept(c.wall, c.mono), c.slept);
  }
}

TEST(MeshLifecycle, PublishesOnlyAViewThatChanged) {
  MeshRig rig;
  rig.serve();
  Publisher publisher(rig.core);
  EXPECT_EQ(publisher.pause(), 15s);  // alone
  EXPECT_EQ(publisher.step(), Publisher::Step::Published);
  EXPECT_EQ(publisher.step(), Publisher::Step::Unchanged);

  (void)rig.core->rename("Study");
  EXPECT_EQ(publisher.step(), Publisher::Step::Published);
  EXPECT_EQ(published(rig).servers.at(0).name, "Study");
  EXPECT_EQ(publisher.step(), Publisher::Step::Unchanged);

  orvel_mesh::identity::testing::Signer laptop;
  admit(*rig.core, laptop.public_key());
  EXPECT_EQ(publisher.pause(), 2s);
  EXPECT_EQ(publisher.step(), Publisher::Step::Published);
  // A new moment an unreachable server was heard from is news.
  const std::string b = orvel_mesh::identity::server_id(laptop.public_key());
  auto peer = rig.core->peers().get(b);
  ASSERT_TRUE(peer);
  peer->mark();
  peer->failed();
  EXPECT_EQ(publisher.step(), Publisher::Step::Published);
  EXPECT_EQ(publisher.step(), Publisher::Step::Unchanged);
  EXPECT_EQ(published(rig).servers.size(), 2u);
}

TEST(MeshLifecycle, PublishingNeedsAMeshAndTheService) {
  MeshRig rig;
  orvel_testing::TempDir copy;
  auto off = mesh::Core::make(rig.rt->executor(), copy.path(), "2.0.0", mesh::testing::computer("desk"), true,
                              false);
  off->set_served(rig.served());
  EXPECT_EQ(Publisher(off).pause(), 15s);
  EXPECT_EQ(Publisher(off).step(), Publisher::Step::Off);
  // A core the service state is not reachable from ends its publishing.
  EXPECT_EQ(Publisher(rig.core).step(), Publisher::Step::Gone);
}

TEST(MeshLifecycle, StartTellsTheHubAndStopEndsTheTasks) {
  for (bool goodbye : {false, true}) {
    SCOPED_TRACE(goodbye);
    MeshRig rig;
    auto running = mesh::Mesh::start(rig.served(), rig.door.places);
    EXPECT_EQ(rig.core->served(), rig.served());
    const auto view = published(rig);
    EXPECT_EQ(view.this_, *rig.core->id());
    EXPECT_EQ(view.servers.at(0).name, "desk");
    auto later = rig.hub_rig->hub->attach(orvel_server::hub::testing::local());
    EXPECT_NE(orvel_server::hub::testing::next(later).find("\"server\":\"" + *rig.core->id() + "\""),
              std::string::npos);
    EXPECT_TRUE(rig.run(running->stop(goodbye, 2000ms)));
  }
}

// A computer that was removed from its mesh while the service was stopped
// no longer vouches for the devices that signed in with their mesh keys:
// their sessions end when the mesh starts.
TEST(MeshLifecycle, AComputerRemovedBeforeStartEndsItsKeySessions) {
  MeshRig rig;
  auto& auth = *rig.served()->auth;
  const auto until_s = static_cast<std::uint64_t>(mesh::now_ms() / 1000 + 3600);
  auto session = auth.issue_for_key("00000000000000ff", "Phone", "KEY", until_s);
  ASSERT_TRUE(session);
  ASSERT_EQ(auth.by_key(), std::vector<std::string>{"00000000000000ff"});
  // Removed before the service state is known, as when read from the files.
  rig.core->told_removed();
  EXPECT_EQ(auth.by_key(), std::vector<std::string>{"00000000000000ff"});
  auto running = mesh::Mesh::start(rig.served(), rig.door.places);
  EXPECT_TRUE(auth.by_key().empty());
  EXPECT_FALSE(auth.verify(session->token, orvel_server::auth::SessionKind::Token));
  EXPECT_TRUE(rig.run(running->stop(false, 2000ms)));
}

TEST(MeshLifecycle, SleepIsAllowedWhenTheEngineDoesNotAnswer) {
  MeshRig rig;
  auto running = mesh::Mesh::start(rig.served(), rig.door.places);
  const auto asked_at = task::Clock::now();
  rig.told->sleeps().add_one();
  auto leave = next_ask<engine::Ask::Leave>(rig, asked_at + 20s);
  ASSERT_TRUE(leave);  // held unanswered
  // The engine would be waited for 5 s; the permission comes before that.
  EXPECT_TRUE(next_ask<engine::Ask::MaySleep>(rig, asked_at + 4500ms));
  EXPECT_TRUE(logged("leaving (Sleep)"));
  EXPECT_TRUE(rig.run(running->stop(false, 2000ms)));
}

TEST(MeshLifecycle, LeavingAsksTheEngineForItsClaims) {
  MeshRig rig;
  // Without the service state there is no engine to ask.
  rig.run(rig.core->leave(engine::Why::Stop));
  EXPECT_FALSE(rig.asks->try_recv());

  rig.serve();
  auto leaving = rig.rt->spawn(rig.core->leave(engine::Why::Stop));
  auto leave = next_ask<engine::Ask::Leave>(rig, task::Clock::now() + 20s);
  ASSERT_TRUE(leave);
  std::vector<orvel_engine::mesh::Claim> claims(1);
  claims[0].account = "a1";
  claims[0].server = *rig.core->id();
  claims[0].role = api::Role::Lead;
  claims[0].release = true;
  (void)leave->reply.send(std::move(claims));
  EXPECT_TRUE(leaving.blocking_join());
  EXPECT_TRUE(logged("leaving (Stop)"));
}

}  // namespace mesh_lifecycle_test
