#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "orvel_mesh/identity.hpp"
#include "orvel_mesh/identity_testing.hpp"
#include "orvel_mesh/list/list_testing.hpp"
#include "orvel_mesh/list/document.hpp"
#include "orvel_mesh/list/records.hpp"

namespace list_edit_test {

namespace list = orvel_mesh::list;
namespace identity = orvel_mesh::identity;
using list::List;
using orvel_mesh::Error;
using Ids = std::vector<std::string>;
using list::testing::fresh;
using list::testing::paired;
using list::testing::sorted;

list::PublicKey device_key() { return identity::testing::Signer{}.public_key(); }

list::Server record(const identity::Identity& who, const identity::Identity& by, std::string name = "S") {
  return {.id = who.id(), .name = std::move(name), .kind = list::Kind::Portable, .key = who.public_key(),
          .added_by = by.id(), .added_ms = 10, .facts = {}};
}

list::Facts facts(std::string name) {
  return {.counter = 0, .name = std::move(name), .addresses = {"10.0.0.2:49741"}, .version = "1.2", .protocol = 3};
}

std::string outcome(const orvel_core::Result<void, Error>& r) {
  if (r) return "ok";
  switch (r.error()) {
    case Error::Invalid: return "invalid";
    case Error::Removed: return "removed";
    case Error::OtherMesh: return "other mesh";
    case Error::OtherMachine: return "other machine";
  }
  return "?";
}

// A founder F; A, which F vouched for; R, which F vouched for and then
// removed; and a stranger that never joined.
struct Mesh {
  identity::Identity f = fresh();
  identity::Identity a = fresh();
  identity::Identity r = fresh();
  identity::Identity stranger = fresh();
  List list = List::found(f, "F", list::Kind::Desktop, 1);

  Mesh() {
    EXPECT_TRUE(list.add_server(f, record(a, f, "A")));
    EXPECT_TRUE(list.add_server(f, record(r, f, "R")));
    EXPECT_EQ(list.remove(f, r.id(), {}, 5), Ids{r.id()});
  }

  const identity::Identity& who(char name) const {
    return name == 'f' ? f : name == 'a' ? a : name == 'r' ? r : stranger;
  }
};

// The removal of `id`; the removals are kept in settled order, not in the
// order they were made.
const list::RemovalBody& removal_of(const List& l, const std::string& id) {
  const auto it = std::find_if(l.removals.begin(), l.removals.end(), [&](const auto& r) { return r.body.id == id; });
  EXPECT_NE(it, l.removals.end()) << id;
  static const list::RemovalBody none;
  return it == l.removals.end() ? none : it->body;
}

// What the document of a list holds, read back: every signature verifies.
void expect_readable(const List& l) {
  auto read = List::from_bytes(l.to_bytes());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->to_bytes(), l.to_bytes());
}

TEST(ListEdit, FoundingMakesAMeshOfOneServer) {
  const struct {
    std::string given;
    std::string kept;
  } cases[] = {
      {"Desk", "Desk"},
      {" \t\x01\x7f  ", "Unnamed server"},
      {std::string(70, 'n'), std::string(64, 'n')},
      {"  Lap\ntop ", "Laptop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const identity::Identity me = fresh();
    const List l = List::found(me, c.given, list::Kind::Portable, 77);
    EXPECT_EQ(l.mesh, "m_" + me.id().substr(2));
    EXPECT_EQ(l.version, 1u);
    ASSERT_EQ(l.settled_servers.size(), 1u);
    const list::Server* s = l.server(me.id());
    ASSERT_TRUE(s);
    EXPECT_EQ(s, l.server_for_key(me.public_key()));
    EXPECT_EQ(s->name, c.kept);
    EXPECT_EQ(s->kind, list::Kind::Portable);
    EXPECT_EQ(s->added_by, me.id());
    EXPECT_EQ(s->added_ms, 77);
    EXPECT_FALSE(l.removed(me.id()));
    EXPECT_TRUE(l.removed_ids.empty());
    expect_readable(l);
  }
}

TEST(ListEdit, AddingAServerNeedsALiveVoucherAndAGoodRecord) {
  struct Case {
    std::string what;
    char signer;
    std::function<list::Server(Mesh&, const identity::Identity& joiner)> make;
    std::string result;
    bool changes;
  };
  const auto plain = [](Mesh& m, const identity::Identity& j) { return record(j, m.f); };
  const std::vector<Case> cases = {
      {"a new server", 'f', plain, "ok", true},
      {"vouched for by a server that joined", 'a', [](Mesh& m, const identity::Identity& j) { return record(j, m.a); },
       "ok", true},
      {"the same record again",
       'f',
       [](Mesh& m, const identity::Identity& j) {
         EXPECT_TRUE(m.list.add_server(m.f, record(j, m.f)));
         return record(j, m.f);
       },
       "ok", false},
      {"another record for one voucher",
       'f',
       [](Mesh& m, const identity::Identity& j) {
         EXPECT_TRUE(m.list.add_server(m.f, record(j, m.f)));
         return record(j, m.f, "Other");
       },
       "invalid", false},
      {"vouched for by another server", 'f', [](Mesh& m, const identity::Identity& j) { return record(j, m.a); },
       "invalid", false},
      {"the signer itself", 'f', [](Mesh& m, const identity::Identity&) { return record(m.f, m.f); }, "invalid",
       false},
      {"an id not of its key",
       'f',
       [](Mesh& m, const identity::Identity& j) {
         list::Server s = record(j, m.f);
         s.key = device_key();
         return s;
       },
       "invalid", false},
      {"a name too long",
       'f', [](Mesh& m, const identity::Identity& j) { return record(j, m.f, std::string(65, 'n')); }, "invalid",
       false},
      {"a voucher without the server id form",
       'f',
       [](Mesh& m, const identity::Identity& j) {
         list::Server s = record(j, m.f);
         s.added_by = m.f.id().substr(2);
         return s;
       },
       "invalid", false},
      {"a signer that never joined", 's', [](Mesh& m, const identity::Identity& j) { return record(j, m.stranger); },
       "invalid", false},
      {"a removed signer", 'r', [](Mesh& m, const identity::Identity& j) { return record(j, m.r); }, "removed",
       false},
      {"a removed server", 'f', [](Mesh& m, const identity::Identity&) { return record(m.r, m.f); }, "removed",
       false},
      {"a key once paired as a device and removed",
       'f',
       [](Mesh& m, const identity::Identity& j) {
         EXPECT_TRUE(m.list.add_device(m.f, paired(j.public_key(), m.f)));
         EXPECT_EQ(m.list.remove(m.f, list::device_id(j.public_key()), {}, 6), Ids{list::device_id(j.public_key())});
         // Read back, the removed device is a tombstone holding its key.
         m.list = *List::from_bytes(m.list.to_bytes());
         EXPECT_EQ(m.list.tombstones.size(), 1u);
         return record(j, m.f);
       },
       "removed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Mesh m;
    const identity::Identity joiner = fresh();
    const list::Server wanted = c.make(m, joiner);
    const List before = m.list;
    EXPECT_EQ(outcome(m.list.add_server(m.who(c.signer), wanted)), c.result);
    EXPECT_EQ(m.list != before, c.changes);
    if (c.changes) {
      EXPECT_EQ(m.list.version, before.version + 1);
      const list::Server* s = m.list.server(wanted.id);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->key, wanted.key);
      EXPECT_EQ(s->added_by, wanted.added_by);
      EXPECT_EQ(m.list.vouchers(wanted.id), Ids{wanted.added_by});
      expect_readable(m.list);
    }
  }
}

TEST(ListEdit, EachServerVouchesForEightAndAListHoldsSixtyFour) {
  const identity::Identity f = fresh();
  List l = List::found(f, "F", list::Kind::Desktop, 1);
  std::vector<identity::Identity> tier;
  for (int i = 0; i < 7; ++i) {
    tier.push_back(fresh());
    ASSERT_TRUE(l.add_server(f, record(tier.back(), f)));
  }
  // The founder's own entry is its eighth.
  const identity::Identity late = fresh();
  EXPECT_EQ(outcome(l.add_server(f, record(late, f))), "invalid");

  std::vector<identity::Identity> leaves;
  for (const identity::Identity& voucher : tier) {
    for (int i = 0; i < 8; ++i) {
      leaves.push_back(fresh());
      ASSERT_TRUE(l.add_server(voucher, record(leaves.back(), voucher)));
    }
    EXPECT_EQ(outcome(l.add_server(voucher, record(late, voucher))), "invalid");
  }
  ASSERT_EQ(l.servers.size(), 64u);
  // A leaf has vouched for nobody, but the list is full.
  EXPECT_EQ(outcome(l.add_server(leaves[0], record(late, leaves[0]))), "invalid");
  EXPECT_EQ(l.servers.size(), 64u);
  expect_readable(l);
}

TEST(ListEdit, AddingADeviceNeedsALiveVoucherAndANewKey) {
  struct Case {
    std::string what;
    char signer;
    std::function<list::Device(Mesh&, const list::PublicKey&)> make;
    std::string result;
    bool changes;
  };
  const std::vector<Case> cases = {
      {"a new device", 'a', [](Mesh& m, const list::PublicKey& k) { return paired(k, m.a); }, "ok", true},
      {"the same device again",
       'a',
       [](Mesh& m, const list::PublicKey& k) {
         EXPECT_TRUE(m.list.add_device(m.a, paired(k, m.a)));
         return paired(k, m.a);
       },
       "ok", false},
      {"another name for one voucher",
       'a',
       [](Mesh& m, const list::PublicKey& k) {
         EXPECT_TRUE(m.list.add_device(m.a, paired(k, m.a)));
         return paired(k, m.a, "Tablet");
       },
       "invalid", false},
      {"an id not of its key",
       'a',
       [](Mesh& m, const list::PublicKey& k) {
         list::Device d = paired(k, m.a);
         d.id = list::device_id(device_key());
         return d;
       },
       "invalid", false},
      {"an id with the server prefix",
       'a',
       [](Mesh& m, const list::PublicKey& k) {
         list::Device d = paired(k, m.a);
         d.id = "s_" + d.id;
         return d;
       },
       "invalid", false},
      {"an empty name", 'a', [](Mesh& m, const list::PublicKey& k) { return paired(k, m.a, ""); }, "invalid", false},
      {"vouched for by another server", 'a', [](Mesh& m, const list::PublicKey& k) { return paired(k, m.f); },
       "invalid", false},
      {"already gone",
       'a',
       [](Mesh& m, const list::PublicKey& k) {
         list::Device d = paired(k, m.a);
         d.removed_ms = 3;
         return d;
       },
       "invalid", false},
      {"a server's key", 'a', [](Mesh& m, const list::PublicKey&) { return paired(m.f.public_key(), m.a); },
       "invalid", false},
      {"the key of a removed server", 'a',
       [](Mesh& m, const list::PublicKey&) { return paired(m.r.public_key(), m.a); }, "invalid", false},
      {"a removed device",
       'a',
       [](Mesh& m, const list::PublicKey& k) {
         EXPECT_TRUE(m.list.add_device(m.f, paired(k, m.f)));
         EXPECT_EQ(m.list.remove(m.f, list::device_id(k), {}, 6), Ids{list::device_id(k)});
         return paired(k, m.a);
       },
       "removed", false},
      {"a removed device known by its tombstone",
       'a',
       [](Mesh& m, const list::PublicKey& k) {
         EXPECT_TRUE(m.list.add_device(m.f, paired(k, m.f)));
         EXPECT_EQ(m.list.remove(m.f, list::device_id(k), {}, 6), Ids{list::device_id(k)});
         m.list = *List::from_bytes(m.list.to_bytes());
         m.list.removals.clear();
         m.list.devices.clear();
         m.list.settle();
         return paired(k, m.a);
       },
       "removed", false},
      {"a signer that never joined", 's', [](Mesh& m, const list::PublicKey& k) { return paired(k, m.stranger); },
       "invalid", false},
      {"a removed signer", 'r', [](Mesh& m, const list::PublicKey& k) { return paired(k, m.r); }, "removed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Mesh m;
    const list::PublicKey key = device_key();
    const list::Device wanted = c.make(m, key);
    const List before = m.list;
    EXPECT_EQ(outcome(m.list.add_device(m.who(c.signer), wanted)), c.result);
    EXPECT_EQ(m.list != before, c.changes);
    if (c.changes) {
      EXPECT_EQ(m.list.version, before.version + 1);
      const list::Device* d = m.list.device(wanted.id);
      ASSERT_TRUE(d);
      EXPECT_EQ(*d, wanted);
      EXPECT_EQ(m.list.vouchers(wanted.id), Ids{m.a.id()});
      expect_readable(m.list);
    }
  }
}

TEST(ListEdit, DevicesAreLimitedPerServerAndPerList) {
  Mesh m;
  std::vector<list::PublicKey> keys;
  for (int i = 0; i < 8; ++i) {
    keys.push_back(device_key());
    ASSERT_TRUE(m.list.add_device(m.a, paired(keys.back(), m.a)));
  }
  EXPECT_EQ(outcome(m.list.add_device(m.a, paired(device_key(), m.a))), "invalid");
  // A removed device's entry still counts.
  EXPECT_EQ(m.list.remove(m.a, list::device_id(keys[0]), {}, 9), Ids{list::device_id(keys[0])});
  EXPECT_EQ(outcome(m.list.add_device(m.a, paired(device_key(), m.a))), "invalid");
  EXPECT_TRUE(m.list.add_device(m.f, paired(device_key(), m.f)));

  // 512 device entries, as copies merged from several earlier states of the
  // founder's profile can hold: A has vouched for one and is still refused.
  Mesh full;
  ASSERT_TRUE(full.list.add_device(full.a, paired(device_key(), full.a)));
  while (full.list.devices.size() < 511) {
    const list::PublicKey key = device_key();
    const list::DeviceBody body{.id = list::device_id(key), .name = "Old", .key = key, .added_by = full.f.id(),
                                .added_ms = 2};
    full.list.devices.push_back({.body = body, .sig = list::sign(full.f, full.list.mesh, body)});
  }
  full.list.settle();
  ASSERT_TRUE(full.list.add_device(full.a, paired(device_key(), full.a)));
  ASSERT_EQ(full.list.devices.size(), 512u);
  EXPECT_EQ(outcome(full.list.add_device(full.a, paired(device_key(), full.a))), "invalid");
  EXPECT_EQ(full.list.devices.size(), 512u);
}

TEST(ListEdit, FactsCarryARisingCounter) {
  Mesh m;
  const std::uint64_t v = m.list.version;
  EXPECT_TRUE(m.list.say(m.a, facts("Alpha")));
  EXPECT_TRUE(m.list.say(m.a, facts("Alpha")));
  EXPECT_EQ(m.list.version, v + 2);
  ASSERT_EQ(m.list.facts.size(), 1u);
  const list::Server* a = m.list.server(m.a.id());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->facts.counter, 2u);
  EXPECT_EQ(a->name, "Alpha");
  EXPECT_EQ(a->facts.addresses, Ids{"10.0.0.2:49741"});
  // The given counter is not used.
  list::Facts high = facts("Beta");
  high.counter = 90;
  EXPECT_TRUE(m.list.say(m.a, high));
  EXPECT_EQ(m.list.server(m.a.id())->facts.counter, 3u);
  expect_readable(m.list);

  list::Facts bad_address = facts("Alpha");
  bad_address.addresses = {"10.0.0.2:0"};
  const struct {
    std::string what;
    char signer;
    list::Facts said;
    std::string result;
  } refused[] = {
      {"a removed server", 'r', facts("R"), "removed"},
      {"a stranger", 's', facts("S"), "invalid"},
      {"no name", 'a', facts(""), "invalid"},
      {"an address that reaches nothing", 'a', bad_address, "invalid"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const List before = m.list;
    EXPECT_EQ(outcome(m.list.say(m.who(c.signer), c.said)), c.result);
    EXPECT_EQ(m.list, before);
  }

  // The counter cannot pass its greatest value.
  m.list.facts[0].body.counter = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(outcome(m.list.say(m.a, facts("Alpha"))), "invalid");
}

TEST(ListEdit, APreferenceIsReplacedOnlyByALaterOne) {
  Mesh m;
  const std::string acct = "me@example.org";
  ASSERT_TRUE(m.list.prefer(m.a, acct, m.f.id(), 50));
  EXPECT_EQ(m.list.preferred(acct), m.f.id());
  const struct {
    std::string what;
    std::optional<std::string> to;
    std::int64_t at;
    bool replaces;
    std::optional<std::string> preferred;
  } cases[] = {
      {"an older statement", m.a.id(), 49, false, m.f.id()},
      {"the same statement", m.f.id(), 50, false, m.f.id()},
      {"the same time, another server", m.a.id(), 50, true, m.a.id()},
      {"a later statement of none", std::nullopt, 60, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t v = m.list.version;
    const std::optional<std::string_view> to = c.to ? std::optional<std::string_view>(*c.to) : std::nullopt;
    EXPECT_TRUE(m.list.prefer(m.a, acct, to, c.at));
    EXPECT_EQ(m.list.version, v + (c.replaces ? 1 : 0));
    EXPECT_EQ(m.list.preferences.size(), 1u);
    EXPECT_EQ(m.list.preferred(acct), c.preferred);
  }
  expect_readable(m.list);

  const struct {
    std::string what;
    char signer;
    std::string account;
    std::optional<std::string> to;
    std::string result;
  } refused[] = {
      {"no account", 'a', "", std::nullopt, "invalid"},
      {"an account too long", 'a', std::string(129, 'x'), std::nullopt, "invalid"},
      {"a control character", 'a', "me\u0085@example.org", std::nullopt, "invalid"},
      {"a removed server preferred", 'a', acct, m.r.id(), "invalid"},
      {"a server of no list", 'a', acct, m.stranger.id(), "invalid"},
      {"not a server id", 'a', acct, m.f.id().substr(2), "invalid"},
      {"by a removed server", 'r', acct, m.f.id(), "removed"},
      {"by a stranger", 's', acct, m.f.id(), "invalid"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const List before = m.list;
    const std::optional<std::string_view> to = c.to ? std::optional<std::string_view>(*c.to) : std::nullopt;
    EXPECT_EQ(outcome(m.list.prefer(m.who(c.signer), c.account, to, 99)), c.result);
    EXPECT_EQ(m.list, before);
  }
  EXPECT_TRUE(m.list.prefer(m.a, std::string(128, 'x'), std::nullopt, 1));

  // Eight accounts per server; one of them may still change.
  Mesh eight;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(eight.list.prefer(eight.a, "acct" + std::to_string(i), eight.f.id(), 1));
  EXPECT_EQ(outcome(eight.list.prefer(eight.a, "acct8", eight.f.id(), 1)), "invalid");
  EXPECT_TRUE(eight.list.prefer(eight.a, "acct3", eight.a.id(), 2));
  EXPECT_EQ(eight.list.preferred("acct3"), eight.a.id());
  EXPECT_TRUE(eight.list.prefer(eight.f, "acct8", eight.f.id(), 1));
}

TEST(ListEdit, ThePreferredServerIsTheLatestStatementOfALiveServer) {
  Mesh m;
  const identity::Identity b = fresh();
  ASSERT_TRUE(m.list.add_server(m.f, record(b, m.f)));
  ASSERT_TRUE(m.list.prefer(m.f, "acct", m.a.id(), 5));
  ASSERT_TRUE(m.list.prefer(b, "acct", b.id(), 9));
  EXPECT_EQ(m.list.preferred("acct"), b.id());
  EXPECT_EQ(m.list.preferred("other"), std::nullopt);
  // The winner names a server that has gone: nothing, though an older
  // statement names a live one.
  ASSERT_TRUE(m.list.prefer(m.a, "acct", b.id(), 12));
  EXPECT_EQ(m.list.preferred("acct"), b.id());
  EXPECT_EQ(m.list.remove(m.f, b.id(), {}, 20), Ids{b.id()});
  EXPECT_EQ(m.list.preferred("acct"), std::nullopt);
  // What a removed server states no longer counts.
  EXPECT_EQ(m.list.remove(m.f, m.a.id(), {}, 21), Ids{m.a.id()});
  EXPECT_EQ(m.list.preferred("acct"), std::nullopt);
  ASSERT_TRUE(m.list.prefer(m.f, "acct", m.f.id(), 6));
  EXPECT_EQ(m.list.preferred("acct"), m.f.id());
}

// F; A and B under F; C under A; a phone A paired; R removed.
struct Tree : Mesh {
  identity::Identity b = fresh();
  identity::Identity c = fresh();
  list::PublicKey phone = device_key();
  std::string phone_id = list::device_id(phone);

  Tree() {
    EXPECT_TRUE(list.add_server(f, record(b, f)));
    EXPECT_TRUE(list.add_server(a, record(c, a)));
    EXPECT_TRUE(list.add_device(a, paired(phone, a)));
  }
};

TEST(ListEdit, RemovingTakesOutWhatSettlingCounts) {
  struct Case {
    std::string what;
    std::function<Ids(Tree&)> remove;
    std::function<Ids(const Tree&)> result;
  };
  const auto none = [](const Tree&) { return Ids{}; };
  const std::vector<Case> cases = {
      {"a device", [](Tree& t) { return t.list.remove(t.f, t.phone_id, {}, 7); },
       [](const Tree& t) { return Ids{t.phone_id}; }},
      {"a server and what only it vouched for", [](Tree& t) { return t.list.remove(t.f, t.a.id(), {}, 7); },
       [](const Tree& t) { return sorted({t.a.id(), t.c.id(), t.phone_id}); }},
      {"a server, keeping one it vouched for",
       [](Tree& t) { return t.list.remove(t.f, t.a.id(), Ids{t.c.id(), t.c.id()}, 7); },
       [](const Tree& t) { return sorted({t.a.id(), t.phone_id}); }},
      {"an id already removed", [](Tree& t) { return t.list.remove(t.f, t.r.id(), {}, 7); }, none},
      {"an id of no form", [](Tree& t) { return t.list.remove(t.f, "s_123", {}, 7); }, none},
      {"keeping a removed server", [](Tree& t) { return t.list.remove(t.f, t.phone_id, Ids{t.r.id()}, 7); }, none},
      {"keeping a device", [](Tree& t) { return t.list.remove(t.f, t.a.id(), Ids{t.phone_id}, 7); }, none},
      {"by a removed server", [](Tree& t) { return t.list.remove(t.r, t.phone_id, {}, 7); }, none},
      {"by a stranger", [](Tree& t) { return t.list.remove(t.stranger, t.phone_id, {}, 7); }, none},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Tree t;
    const List before = t.list;
    const Ids expected = k.result(t);
    EXPECT_EQ(k.remove(t), expected);
    if (expected.empty()) {
      EXPECT_EQ(t.list, before);
      continue;
    }
    EXPECT_EQ(t.list.version, before.version + 1);
    EXPECT_EQ(t.list.removals.size(), before.removals.size() + 1);
    for (const std::string& id : expected) EXPECT_TRUE(t.list.removed(id)) << id;
    EXPECT_FALSE(t.list.device(t.phone_id));
    expect_readable(t.list);
  }

  // The keep list is written sorted, once each, with the remover in it.
  Tree t;
  ASSERT_FALSE(t.list.remove(t.f, t.a.id(), Ids{t.c.id(), t.b.id(), t.c.id()}, 8).empty());
  const list::RemovalBody& written = removal_of(t.list, t.a.id());
  EXPECT_EQ(written.by, t.f.id());
  EXPECT_EQ(written.keep, sorted({t.f.id(), t.b.id(), t.c.id()}));
  EXPECT_EQ(written.at_ms, 8);
  EXPECT_TRUE(t.list.server(t.c.id()));
}

TEST(ListEdit, CascadeNamesWhatWouldGoWithoutChangingTheList) {
  // F; A under F; C under A; D under both A and F.
  Mesh m;
  const identity::Identity c = fresh();
  const identity::Identity d = fresh();
  ASSERT_TRUE(m.list.add_server(m.a, record(c, m.a)));
  ASSERT_TRUE(m.list.add_server(m.a, record(d, m.a)));
  ASSERT_TRUE(m.list.add_server(m.f, record(d, m.f)));
  const list::PublicKey phone = device_key();
  ASSERT_TRUE(m.list.add_device(m.a, paired(phone, m.a)));
  EXPECT_EQ(m.list.vouchers(d.id()), sorted({m.a.id(), m.f.id()}));
  EXPECT_EQ(m.list.vouchers(list::device_id(phone)), Ids{m.a.id()});
  EXPECT_TRUE(m.list.vouchers("not an id").empty());

  const List before = m.list;
  // With the server removed earlier.
  EXPECT_EQ(m.list.cascade(m.a.id()), sorted({m.a.id(), c.id(), m.r.id()}));
  EXPECT_TRUE(m.list.cascade(list::device_id(phone)).empty());
  EXPECT_TRUE(m.list.cascade(m.stranger.id()).empty());
  EXPECT_TRUE(m.list.cascade(m.r.id()).empty());
  EXPECT_EQ(m.list, before);

  // Every live server that would not go is kept.
  EXPECT_EQ(m.list.remove_cascading(m.f, m.a.id(), 30), sorted({m.a.id(), c.id(), list::device_id(phone)}));
  EXPECT_EQ(removal_of(m.list, m.a.id()).keep, sorted({m.f.id(), d.id()}));
  EXPECT_TRUE(m.list.server(d.id()));
  EXPECT_EQ(m.list.vouchers(d.id()), Ids{m.f.id()});
  EXPECT_TRUE(m.list.remove_cascading(m.f, m.a.id(), 31).empty());
}

TEST(ListEdit, ARemovedServerSignsNothingMore) {
  Mesh m;
  const List before = m.list;
  const identity::Identity joiner = fresh();
  EXPECT_EQ(outcome(m.list.add_server(m.r, record(m.r, m.r))), "removed");
  EXPECT_EQ(outcome(m.list.add_server(m.a, record(m.r, m.a))), "removed");
  EXPECT_EQ(outcome(m.list.add_server(m.r, record(joiner, m.r))), "removed");
  EXPECT_EQ(outcome(m.list.add_device(m.r, paired(device_key(), m.r))), "removed");
  EXPECT_EQ(outcome(m.list.say(m.r, facts("Back"))), "removed");
  EXPECT_EQ(outcome(m.list.prefer(m.r, "acct", m.r.id(), 1)), "removed");
  EXPECT_TRUE(m.list.remove(m.r, m.a.id(), {}, 1).empty());
  EXPECT_TRUE(m.list.remove_cascading(m.r, m.f.id(), 1).empty());
  EXPECT_EQ(m.list, before);
  EXPECT_FALSE(m.list.server(m.r.id()));
  EXPECT_FALSE(m.list.server_for_key(m.r.public_key()));
  EXPECT_TRUE(m.list.removed(m.r.id()));

  // Nor may it sign with an identity that is not its own key.
  List founded = List::found(m.f, "F", list::Kind::Desktop, 1);
  founded.settled_servers[0].key = m.a.public_key();
  EXPECT_EQ(outcome(founded.add_server(m.f, record(joiner, m.f))), "invalid");
}

TEST(ListEdit, TheVersionCounterNeverFalls) {
  Mesh m;
  const std::uint64_t v = m.list.version;
  EXPECT_EQ(v, 4u);
  EXPECT_EQ(m.list.resume(1), v);
  EXPECT_EQ(m.list.resume(40), 40u);
  EXPECT_EQ(m.list.version, 40u);
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(m.list.resume(top), top);
  EXPECT_TRUE(m.list.say(m.f, facts("F")));
  EXPECT_EQ(m.list.version, top);
}

}  // namespace list_edit_test
