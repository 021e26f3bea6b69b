#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_mesh/identity_testing.hpp"
#include "orvel_server/auth/auth.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/mesh_testing.hpp"
#include "orvel_server/mesh/peers/table.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace mesh_view_test {

namespace api = orvel_api::mesh;
namespace list = orvel_mesh::list;
namespace mesh = orvel_server::mesh;
using mesh::Change;
using mesh::Own;
using mesh::testing::MeshRig;
using orvel_core::Err;
using Signer = orvel_mesh::identity::testing::Signer;

mesh::Core::Endpoint at(std::string_view address, std::uint16_t port) {
  return {boost::asio::ip::make_address(std::string(address)), port};
}

// A server of that key becomes a member of the core's list, signed by it.
std::string admit(mesh::Core& core, const orvel_mesh::identity::PublicKey& key, std::string name) {
  const std::string id = orvel_mesh::identity::server_id(key);
  auto added = core.change([&](Own& own) -> orvel_core::Result<Change<bool>, orvel_mesh::Error> {
    list::Server s{.id = id, .name = name, .kind = list::Kind::Portable, .key = key, .added_by = own.id(),
                   .added_ms = mesh::now_ms(), .facts = {}};
    if (auto r = own.list.add_server(*own.identity, s); !r) return Err(r.error());
    return Change<bool>{true, {}};
  });
  EXPECT_TRUE(added && *added);
  return id;
}

// What the list holds of a server's facts, as a peer's copy of the list
// would bring it; the list's own rules on facts are not the view's concern.
void state_facts(mesh::Core& core, const std::string& id, list::Facts facts) {
  (void)core.change([&](Own& own) -> orvel_core::Result<Change<bool>, int> {
    for (auto& s : own.list.settled_servers)
      if (s.id == id) s.facts = facts;
    return Change<bool>{true, {}};
  });
}

// Another computer of the person's, in a profile of its own.
struct Other {
  orvel_testing::TempDir dir;
  std::shared_ptr<mesh::Core> core;
  Other(MeshRig& rig, std::string name)
      : core(mesh::Core::make(rig.rt->executor(), dir.path(), "2.0.0", mesh::testing::computer(name), false, false)) {}
  // Becomes a member of `into`'s mesh and takes its list as its own; gives
  // its id.
  std::string join(mesh::Core& into, std::string name) {
    const std::string id = admit(into, *core->with([](const Own& own) { return own.identity->public_key(); }), name);
    const std::string bytes = *into.list_bytes();
    auto taken = core->change([&](Own& own) -> orvel_core::Result<Change<bool>, orvel_mesh::Error> {
      auto l = list::List::from_bytes(bytes);
      if (!l) return Err(l.error());
      own.list = std::move(*l);
      own.removed = false;
      return Change<bool>{true, {}};
    });
    EXPECT_TRUE(taken && *taken);
    return id;
  }
};

const api::ServerView* server(const api::MeshView& view, const std::string& id) {
  for (const auto& s : view.servers)
    if (s.id == id) return &s;
  return nullptr;
}

api::Address address(api::Via via, std::string url, api::Trust trust) { return {via, std::move(url), trust}; }

TEST(MeshView, ThisServer) {
  MeshRig rig;
  rig.serve();
  rig.core->set_bound({at("192.168.1.5", 49741), at("100.70.1.2", 49741), at("::1", 49741)});
  (void)rig.core->rename("Study");
  api::MeshView engine;
  engine.accounts.push_back(api::AccountView{.id = "a1", .kind = "gmail", .address = "me@example.com",
                                             .lead = std::nullopt, .term = 3, .servers = {}});
  rig.told->set_view(engine);

  const std::int64_t before = mesh::now_ms();
  auto view = rig.core->view();
  ASSERT_TRUE(view);
  const auto facts = *rig.core->with([](const Own& own) {
    return std::tuple(own.list.mesh, own.list.version, own.identity->public_key().text());
  });
  EXPECT_EQ(view->mesh, std::get<0>(facts));
  EXPECT_EQ(view->revision, std::get<1>(facts));
  EXPECT_EQ(view->this_, *rig.core->id());
  ASSERT_EQ(view->servers.size(), 1u);
  const auto& me = view->servers.front();
  EXPECT_EQ(me.id, *rig.core->id());
  EXPECT_EQ(me.name, "Study");
  EXPECT_EQ(me.kind, api::ServerKind::Desktop);
  EXPECT_EQ(me.key, std::get<2>(facts));
  EXPECT_EQ(me.version, "2.0.0");
  EXPECT_EQ(me.protocol, 1u);
  EXPECT_EQ(me.state, api::ServerState::Here);
  ASSERT_TRUE(me.seen_ms);
  EXPECT_GE(*me.seen_ms, before);
  // Loopback first, then the listening addresses, the tailnet's first; the
  // IPv6 one is no address the rule takes.
  EXPECT_EQ(me.addresses, (std::vector<api::Address>{
                              address(api::Via::Loopback, "ws://127.0.0.1:49731", api::Trust::Local),
                              address(api::Via::Tailnet, "wss://100.70.1.2:49741", api::Trust::Key),
                              address(api::Via::Lan, "wss://192.168.1.5:49741", api::Trust::Key),
                          }));
  EXPECT_EQ(view->accounts, engine.accounts);
  EXPECT_TRUE(view->devices.empty());
  EXPECT_EQ(view->removed_by, std::nullopt);
  EXPECT_EQ(orvel_core::json::to_text(*view).find("removed_by"), std::string::npos);
}

TEST(MeshView, OtherServersAsTheirFactsAndThePeerTableSayIt) {
  MeshRig rig;
  rig.serve();
  Signer laptop, tower;
  const std::string b = admit(*rig.core, laptop.public_key(), "laptop");
  const std::string c = admit(*rig.core, tower.public_key(), "tower");
  state_facts(*rig.core, b,
              {.counter = 4,
               .name = "",
               .addresses = {"wss://10.0.0.5:49741", "wss://Bad.example.net", "wss://100.64.0.9:49741",
                             "wss://relay.example.net", "wss://10.0.0.6:80", "wss://8.8.8.8:49741",
                             "100.64.0.7:49741", "wss://172.32.0.1:49741", "wss://100.64.0.10:49741"},
               .version = "2.1\x01-beta\xc2\x85" + std::string(100, 'x'),
               .protocol = 1});
  state_facts(*rig.core, c, {.counter = 2, .name = "Tower\u200b Room", .addresses = {}, .version = "2.0.0",
                             .protocol = 3});
  // Heard from, and its last request went unanswered since.
  auto heard = rig.core->peers().get(c);
  ASSERT_TRUE(heard);
  heard->mark();
  heard->failed();

  auto view = rig.core->view();
  ASSERT_TRUE(view);
  ASSERT_EQ(view->servers.size(), 3u);
  const auto* lap = server(*view, b);
  ASSERT_TRUE(lap);
  EXPECT_EQ(lap->name, "laptop");  // no stated name: the entry's
  EXPECT_EQ(lap->kind, api::ServerKind::Portable);
  EXPECT_EQ(lap->key, laptop.public_key().text());
  EXPECT_EQ(lap->version, "2.1-beta" + std::string(72, 'x'));
  EXPECT_EQ(lap->protocol, 1u);
  EXPECT_EQ(lap->state, api::ServerState::Unreachable);
  EXPECT_EQ(lap->seen_ms, std::nullopt);
  // Of the first eight texts, those the address rule takes; the ninth is
  // not looked at.
  EXPECT_EQ(lap->addresses, (std::vector<api::Address>{
                                address(api::Via::Lan, "wss://10.0.0.5:49741", api::Trust::Key),
                                address(api::Via::Tailnet, "wss://100.64.0.9:49741", api::Trust::Key),
                                address(api::Via::Tunnel, "wss://relay.example.net", api::Trust::Web),
                            }));
  const auto* big = server(*view, c);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->name, "Tower Room");
  EXPECT_EQ(big->protocol, 3u);
  EXPECT_EQ(big->state, api::ServerState::Unreachable);
  EXPECT_EQ(big->seen_ms, static_cast<std::int64_t>(heard->heard().ms));
  EXPECT_GT(big->seen_ms, 0);
  EXPECT_TRUE(big->addresses.empty());
}

TEST(MeshView, WithoutTheServiceState) {
  MeshRig rig;
  Signer laptop;
  const std::string b = admit(*rig.core, laptop.public_key(), "laptop");
  rig.told->set_view(api::MeshView{.accounts = {api::AccountView{.id = "a1"}}});
  // The same profile opened again: no service state, and a peer table that
  // holds nobody yet.
  auto again = mesh::Core::make(rig.rt->executor(), rig.door.dir.path(), "2.0.0", mesh::testing::computer("desk"),
                                false, false);
  auto view = again->view();
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->accounts.empty());
  const auto* me = server(*view, *again->id());
  ASSERT_TRUE(me);
  EXPECT_TRUE(me->addresses.empty());
  const auto* lap = server(*view, b);
  ASSERT_TRUE(lap);
  EXPECT_EQ(lap->state, api::ServerState::Unreachable);
  EXPECT_EQ(lap->seen_ms, std::nullopt);
}

TEST(MeshView, Devices) {
  MeshRig rig;
  rig.serve();
  Signer phone, tablet;
  ASSERT_TRUE(rig.core->add_device(" phone\x7f ", phone.public_key()));
  const std::string phone_id = list::device_id(phone.public_key());
  const std::string tablet_id = list::device_id(tablet.public_key());
  // The laptop pairs the tablet, and leaves: the tablet no longer counts.
  Other laptop(rig, "laptop");
  const std::string b = laptop.join(*rig.core, "laptop");
  ASSERT_TRUE(laptop.core->add_device("tablet", tablet.public_key()));
  ASSERT_TRUE(rig.core->merge(*laptop.core->list_bytes()));
  ASSERT_EQ(rig.core->remove_server(b, std::nullopt).outcome, mesh::RemoveOutcome::Done);

  auto view = rig.core->view();
  ASSERT_TRUE(view);
  ASSERT_EQ(view->devices.size(), 2u);
  for (const auto& d : view->devices) {
    SCOPED_TRACE(d.id);
    if (d.id == phone_id) {
      EXPECT_EQ(d.name, "phone");
      EXPECT_EQ(d.key, phone.public_key().text());
      EXPECT_EQ(d.added_by, *rig.core->id());
      EXPECT_EQ(d.removed_ms, std::nullopt);
    } else {
      EXPECT_EQ(d.id, tablet_id);
      EXPECT_EQ(d.added_by, b);
      EXPECT_TRUE(d.removed_ms);  // a device that left stays in the view
    }
  }

  // Removed, this computer shows only the devices paired with it directly.
  const orvel_server::auth::Basis basis{std::nullopt, std::nullopt, rig.door.served->auth->generation(), true};
  ASSERT_TRUE(rig.door.served->auth->issue_as("phone", orvel_server::auth::SessionKind::Token, basis,
                                              std::pair{phone_id, phone.public_key().text()}));
  rig.core->told_removed();
  view = rig.core->view();
  ASSERT_TRUE(view);
  ASSERT_EQ(view->devices.size(), 1u);
  EXPECT_EQ(view->devices.front().id, phone_id);
  EXPECT_EQ(view->servers.front().state, api::ServerState::Removed);
  EXPECT_EQ(view->removed_by, std::nullopt);  // alone, nobody to name

  // Without the service state, no device is known to be paired here.
  auto again = mesh::Core::make(rig.rt->executor(), rig.door.dir.path(), "2.0.0", mesh::testing::computer("desk"),
                                false, false);
  auto unserved = again->view();
  ASSERT_TRUE(unserved);
  EXPECT_TRUE(unserved->devices.empty());
}

TEST(MeshView, RemovedByAnotherServer) {
  MeshRig rig;
  rig.serve();
  rig.core->set_bound({at("100.70.1.2", 49741)});
  const std::string a = *rig.core->id();
  Other laptop(rig, "laptop");
  const std::string b = laptop.join(*rig.core, "laptop");
  ASSERT_EQ(laptop.core->remove_server(a, std::vector<std::string>{}).outcome, mesh::RemoveOutcome::Done);
  ASSERT_TRUE(rig.core->merge(*laptop.core->list_bytes()));

  auto view = rig.core->view();
  ASSERT_TRUE(view);
  ASSERT_EQ(view->servers.size(), 2u);
  // This computer is no longer listed: it comes first, with only its
  // loopback address.
  const auto& me = view->servers.front();
  EXPECT_EQ(me.id, a);
  EXPECT_EQ(me.name, "desk");
  EXPECT_EQ(me.state, api::ServerState::Removed);
  EXPECT_EQ(me.version, "2.0.0");
  EXPECT_EQ(me.addresses,
            (std::vector<api::Address>{address(api::Via::Loopback, "ws://127.0.0.1:49731", api::Trust::Local)}));
  EXPECT_EQ(view->servers.back().id, b);
  EXPECT_EQ(view->servers.back().state, api::ServerState::Removed);
  EXPECT_EQ(view->removed_by, "laptop");
  EXPECT_NE(orvel_core::json::to_text(*view).find(R"("removed_by":"laptop")"), std::string::npos);
}

TEST(MeshView, DialAddresses) {
  const std::vector<std::string> texts = {
      "wss://100.64.0.1:49741", "wss://10.0.0.5:49741",  "wss://192.168.1.9:1023", "wss://172.16.0.1:50000",
      "wss://8.8.8.8:49741",    "wss://relay.example.net", "100.64.0.2:49741",     "wss://[fd7a::1]:49741",
      "wss://100.64.0.3:49741",
  };
  struct Case {
    bool lan;
    std::vector<mesh::Core::Endpoint> want;
  };
  const Case cases[] = {
      {false, {at("100.64.0.1", 49741)}},
      {true, {at("100.64.0.1", 49741), at("10.0.0.5", 49741), at("172.16.0.1", 50000)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lan);
    EXPECT_EQ(mesh::Core::addresses_of(texts, {.tailnet = true, .lan = c.lan}), c.want);
  }
}

}  // namespace mesh_view_test
