#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "orvel_mesh/identity_testing.hpp"
#include "orvel_mesh/list/records.hpp"

namespace list_settle_test {

namespace list = orvel_mesh::list;
using list::List;
using Sig = std::vector<std::uint8_t>;

struct Member {
  list::PublicKey key = orvel_mesh::identity::testing::Signer{}.public_key();
  std::string id = orvel_mesh::identity::server_id(key);
  std::string device = list::device_id(key);
};

list::Signed<list::ServerBody> server(const Member& m, const Member& by, std::string name = "S", Sig sig = {1},
                                      std::int64_t at = 10) {
  return {.body = {.id = m.id, .name = std::move(name), .kind = list::Kind::Desktop, .key = m.key,
                   .added_by = by.id, .added_ms = at},
          .sig = std::move(sig)};
}

list::Signed<list::DeviceBody> device(const Member& m, const Member& by, std::string name = "D", Sig sig = {1}) {
  return {.body = {.id = m.device, .name = std::move(name), .key = m.key, .added_by = by.id, .added_ms = 20},
          .sig = std::move(sig)};
}

list::Signed<list::RemovalBody> removal(const std::string& id, const Member& by, std::vector<std::string> keep,
                                        std::int64_t at, Sig sig = {1}) {
  return {.body = {.id = id, .by = by.id, .keep = std::move(keep), .at_ms = at}, .sig = std::move(sig)};
}

// A member whose server id sorts after `m`'s.
Member after(const Member& m) {
  for (;;) {
    Member next;
    if (next.id > m.id) return next;
  }
}

std::vector<std::string> ids_of(const List& l) {
  std::vector<std::string> out;
  for (const auto& s : l.settled_servers) out.push_back(s.id);
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

const list::Device* device_record(const List& l, const std::string& id) {
  for (const auto& d : l.settled_devices)
    if (d.id == id) return &d;
  return nullptr;
}

std::int64_t removal_time_of(const List& l, const std::string& device_id) {
  const list::Device* d = device_record(l, device_id);
  EXPECT_TRUE(d && d->removed_ms) << device_id;
  return d && d->removed_ms ? *d->removed_ms : -1;
}

// A founder F with servers A and B under it.
struct Mesh {
  Member f, a, b, c, d;
  List list{.mesh = "m_" + f.id.substr(2)};

  Mesh() { list.servers = {server(f, f, "F"), server(a, f, "A"), server(b, f, "B")}; }
};

TEST(ListSettle, AnEmptyListHasNoMembers) {
  List l{.mesh = "m_0123456789abcdef", .version = 3};
  l.settle();
  EXPECT_TRUE(l.settled_servers.empty());
  EXPECT_TRUE(l.settled_devices.empty());
  EXPECT_TRUE(l.removed_ids.empty());
  EXPECT_EQ(l.version, 3u);
}

TEST(ListSettle, TheFounderAlone) {
  const Member f;
  List l{.mesh = "m_" + f.id.substr(2)};
  l.servers = {server(f, f, "Desk")};
  l.facts = {{.body = {.id = f.id, .counter = 2, .name = "Stated", .addresses = {"10.0.0.1:1"}, .version = "1",
                       .protocol = 7},
              .sig = {3}}};
  l.settle();
  ASSERT_EQ(l.settled_servers.size(), 1u);
  const list::Server& s = l.settled_servers[0];
  EXPECT_EQ(s.id, f.id);
  EXPECT_EQ(s.added_by, f.id);
  EXPECT_EQ(s.name, "Stated");
  EXPECT_EQ(s.facts.counter, 2u);
  EXPECT_EQ(s.facts.protocol, 7u);
  EXPECT_TRUE(l.removed_ids.empty());
}

TEST(ListSettle, ServersUnderTheFounderAreLiveAndSorted) {
  Mesh m;
  m.list.settle();
  EXPECT_EQ(ids_of(m.list), sorted({m.f.id, m.a.id, m.b.id}));
  // Without facts, the name is the chosen entry's.
  for (const auto& s : m.list.settled_servers) {
    EXPECT_EQ(s.facts, list::Facts{});
    EXPECT_EQ(s.name, s.id == m.f.id ? "F" : s.id == m.a.id ? "A" : "B");
  }
}

TEST(ListSettle, EachVoucherOfAServerStaysAndTheBestIsChosen) {
  Mesh m;
  // B also added by C, which nobody vouches for; F also added by A.
  m.list.servers.push_back(server(m.b, m.c, "B2"));
  m.list.servers.push_back(server(m.f, m.a, "F2"));
  m.list.settle();
  EXPECT_EQ(m.list.servers.size(), 5u);
  for (const auto& s : m.list.settled_servers) {
    if (s.id == m.b.id) {
      EXPECT_EQ(s.added_by, m.f.id);
    }
    if (s.id == m.f.id) {
      EXPECT_EQ(s.added_by, m.f.id);
    }
  }
  EXPECT_EQ(ids_of(m.list), sorted({m.f.id, m.a.id, m.b.id}));
}

TEST(ListSettle, RepeatedEntriesKeepTheSmallest) {
  for (bool reversed : {false, true}) {
    Mesh m;
    std::vector<list::Signed<list::ServerBody>> extra = {server(m.a, m.f, "Zed", {0}), server(m.a, m.f, "Able", {9})};
    std::vector<list::Signed<list::PreferBody>> prefer = {
        {.body = {.account = "me", .server = m.a.id, .by = m.f.id, .at_ms = 5}, .sig = {1}},
        {.body = {.account = "me", .server = m.b.id, .by = m.f.id, .at_ms = 9}, .sig = {2}},
        {.body = {.account = "you", .server = m.a.id, .by = m.f.id, .at_ms = 4}, .sig = {2, 0}},
        {.body = {.account = "you", .server = m.b.id, .by = m.f.id, .at_ms = 4}, .sig = {2}},
    };
    std::vector<list::Signed<list::RemovalBody>> removals = {removal(m.c.id, m.f, {m.a.id, m.b.id}, 1, {0}),
                                                             removal(m.c.id, m.f, {}, 2, {9})};
    const Member dev;
    std::vector<list::Signed<list::DeviceBody>> devices = {device(dev, m.a, "Phone", {0}),
                                                           device(dev, m.a, "Pad", {5})};
    if (reversed) {
      std::reverse(extra.begin(), extra.end());
      std::reverse(prefer.begin(), prefer.end());
      std::reverse(removals.begin(), removals.end());
      std::reverse(devices.begin(), devices.end());
    }
    m.list.servers = {server(m.f, m.f, "F"), extra[0], extra[1]};
    m.list.preferences = prefer;
    m.list.removals = removals;
    m.list.devices = devices;
    m.list.settle();
    ASSERT_EQ(m.list.servers.size(), 2u);
    EXPECT_EQ(m.list.servers[m.list.servers[0].body.id == m.a.id ? 0 : 1].body.name, "Able");
    ASSERT_EQ(m.list.preferences.size(), 2u);
    EXPECT_EQ(m.list.preferences[0].body.at_ms, 9);
    EXPECT_EQ(m.list.preferences[1].sig, Sig{2});
    ASSERT_EQ(m.list.removals.size(), 1u);
    EXPECT_TRUE(m.list.removals[0].body.keep.empty());
    ASSERT_EQ(m.list.devices.size(), 1u);
    EXPECT_EQ(m.list.devices[0].body.name, "Pad");
  }
}

TEST(ListSettle, AServerGoesWithItsVoucherUnlessKept) {
  for (bool kept : {false, true}) {
    Mesh m;
    const Member phone;
    m.list.servers = {server(m.f, m.f), server(m.a, m.f), server(m.b, m.a)};
    m.list.devices = {device(phone, m.b)};
    m.list.removals = {removal(m.a.id, m.f, kept ? std::vector<std::string>{m.b.id} : std::vector<std::string>{}, 77)};
    m.list.settle();
    if (kept) {
      EXPECT_EQ(ids_of(m.list), sorted({m.f.id, m.b.id}));
      EXPECT_EQ(m.list.removed_ids, std::vector<std::string>{m.a.id});
      ASSERT_TRUE(device_record(m.list, phone.device));
      EXPECT_FALSE(device_record(m.list, phone.device)->removed_ms);
    } else {
      EXPECT_EQ(ids_of(m.list), std::vector<std::string>{m.f.id});
      EXPECT_EQ(m.list.removed_ids, sorted({m.a.id, m.b.id, phone.device}));
      // B's device carries the time A went.
      EXPECT_EQ(removal_time_of(m.list, phone.device), 77);
    }
  }
}

TEST(ListSettle, ASecondVoucherKeepsAServer) {
  Mesh m;
  m.list.servers.push_back(server(m.c, m.a));
  m.list.servers.push_back(server(m.c, m.b));
  m.list.removals = {removal(m.a.id, m.f, {}, 5)};
  m.list.settle();
  EXPECT_EQ(ids_of(m.list), sorted({m.f.id, m.b.id, m.c.id}));
  for (const auto& s : m.list.settled_servers)
    if (s.id == m.c.id) {
      EXPECT_EQ(s.added_by, m.b.id);
    }
}

TEST(ListSettle, TwoServersThatRemovedEachOther) {
  Mesh m;
  m.list.servers = {server(m.f, m.f), server(m.a, m.f), server(m.b, m.f), server(m.c, m.f), server(m.d, m.f)};
  m.list.removals = {removal(m.b.id, m.a, {m.c.id}, 40), removal(m.a.id, m.b, {m.c.id, m.d.id}, 30)};
  m.list.settle();
  EXPECT_EQ(ids_of(m.list), sorted({m.f.id, m.c.id}));
  EXPECT_EQ(m.list.removed_ids, sorted({m.a.id, m.b.id, m.d.id}));
  // D carries the duel's time: a device of D shows it.
  Mesh again;
  const Member phone;
  again.list.servers = {server(again.f, again.f), server(again.a, again.f), server(again.b, again.f),
                        server(again.c, again.f), server(again.d, again.f)};
  again.list.devices = {device(phone, again.d)};
  again.list.removals = {removal(again.b.id, again.a, {again.c.id}, 40),
                         removal(again.a.id, again.b, {again.c.id, again.d.id}, 30)};
  again.list.settle();
  EXPECT_EQ(removal_time_of(again.list, phone.device), 30);
}

TEST(ListSettle, RemovedAndTombstonedDevicesHaveNoRecord) {
  Mesh m;
  const Member named, buried, live;
  m.list.devices = {device(named, m.a), device(buried, m.a), device(live, m.a)};
  m.list.removals = {removal(named.device, m.f, {}, 3)};
  m.list.tombstones = {{.id = buried.device, .key = buried.key}};
  m.list.settle();
  ASSERT_EQ(m.list.settled_devices.size(), 1u);
  EXPECT_EQ(m.list.settled_devices[0].id, live.device);
  EXPECT_FALSE(m.list.settled_devices[0].removed_ms);
  EXPECT_EQ(m.list.removed_ids, sorted({named.device, buried.device}));
  EXPECT_EQ(list::dead(m.list), (std::set<std::string>{named.device, buried.device}));
}

TEST(ListSettle, KeysOfServersAndTombstonesNeverComeBack) {
  Mesh m;
  // The founder is the self-vouched entry of the smallest id.
  const Member gone, second = after(m.f);
  // A device with a server's key; a server entry with a buried server's
  // key; a second server that vouches for itself, and its device.
  const Member pad;
  m.list.devices = {device(m.a, m.f), device(pad, second)};
  m.list.servers.push_back(server(gone, m.f));
  m.list.servers.push_back(server(second, second));
  m.list.tombstones = {{.id = gone.id, .key = gone.key}};
  m.list.settle();
  EXPECT_EQ(ids_of(m.list), sorted({m.f.id, m.a.id, m.b.id}));
  EXPECT_EQ(m.list.removed_ids, sorted({m.a.device, gone.id, second.id, pad.device}));
  // Blocked without any removal: no time, shown as 0.
  EXPECT_EQ(removal_time_of(m.list, m.a.device), 0);
  EXPECT_EQ(removal_time_of(m.list, pad.device), 0);
}

TEST(ListSettle, BrokenAndRepeatedTombstonesAreDropped) {
  Mesh m;
  const Member x, y;
  m.list.tombstones = {{.id = x.id, .key = y.key}, {.id = y.device, .key = y.key}, {.id = y.device, .key = y.key},
                       {.id = x.id, .key = x.key}};
  m.list.settle();
  ASSERT_EQ(m.list.tombstones.size(), 2u);
  EXPECT_EQ(m.list.tombstones[0].id, std::min(x.id, y.device));
}

TEST(ListSettle, SettlingIsIdempotentAndIgnoresArrivalOrder) {
  Mesh m;
  const Member phone, pad;
  m.list.servers.push_back(server(m.c, m.a, "C"));
  m.list.servers.push_back(server(m.d, m.c, "D"));
  m.list.servers.push_back(server(m.d, m.b, "D"));
  m.list.devices = {device(phone, m.c), device(pad, m.d), device(phone, m.b, "Other")};
  m.list.removals = {removal(m.a.id, m.f, {m.c.id}, 8), removal(m.b.id, m.f, {}, 9), removal(m.b.id, m.c, {}, 7)};
  m.list.preferences = {{.body = {.account = "x", .server = std::nullopt, .by = m.f.id, .at_ms = 1}, .sig = {1}},
                   {.body = {.account = "w", .server = m.c.id, .by = m.c.id, .at_ms = 1}, .sig = {1}}};
  m.list.facts = {{.body = {.id = m.c.id, .counter = 1, .name = "Cee"}, .sig = {1}},
                  {.body = {.id = m.f.id, .counter = 1, .name = "Eff"}, .sig = {1}}};
  m.list.tombstones = {{.id = m.b.id, .key = m.b.key}};
  List once = m.list;
  once.settle();
  List twice = once;
  twice.settle();
  EXPECT_EQ(twice, once);

  std::mt19937 shuffle(7);
  for (int round = 0; round < 5; ++round) {
    List mixed = m.list;
    std::shuffle(mixed.servers.begin(), mixed.servers.end(), shuffle);
    std::shuffle(mixed.devices.begin(), mixed.devices.end(), shuffle);
    std::shuffle(mixed.removals.begin(), mixed.removals.end(), shuffle);
    std::shuffle(mixed.preferences.begin(), mixed.preferences.end(), shuffle);
    std::shuffle(mixed.facts.begin(), mixed.facts.end(), shuffle);
    mixed.settle();
    EXPECT_EQ(mixed, once);
  }
  EXPECT_EQ(ids_of(once), sorted({m.f.id, m.c.id, m.d.id}));
  for (const auto& s : once.settled_servers)
    if (s.id == m.d.id) {
      EXPECT_EQ(s.added_by, m.c.id);
    }
}

}  // namespace list_settle_test
