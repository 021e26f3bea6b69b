#include "orvel_mesh/list/document.hpp"
#include "orvel_mesh/list/list_testing.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "orvel_mesh/identity.hpp"
#include "orvel_testing/servers.hpp"

namespace list_document_test {

namespace list = orvel_mesh::list;
namespace identity = orvel_mesh::identity;
using list::List;

using list::testing::fresh;

// A key no one holds: a point prefix and random bytes. Good enough for
// entries that are signed by someone else.
list::PublicKey made_up_key(std::mt19937& rng) {
  list::PublicKey key;
  key.bytes[0] = 4;
  for (std::size_t i = 1; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(rng());
  return key;
}

std::string mesh_of(const identity::Identity& founder) { return "m_" + founder.id().substr(2); }

template <class Body>
list::Signed<Body> signed_by(const identity::Identity& me, std::string_view mesh, Body body) {
  auto sig = list::sign(me, mesh, body);
  return {.body = std::move(body), .sig = std::move(sig)};
}

list::ServerBody server_body(const identity::Identity& who, const identity::Identity& by, std::string name) {
  return {.id = who.id(), .name = std::move(name), .kind = list::Kind::Desktop, .key = who.public_key(),
          .added_by = by.id(), .added_ms = 10};
}

list::DeviceBody device_body(const list::PublicKey& key, const identity::Identity& by) {
  return {.id = list::device_id(key), .name = "Phone", .key = key, .added_by = by.id(), .added_ms = 20};
}

list::FactsBody facts_body(const identity::Identity& who) {
  return {.id = who.id(), .counter = 1, .name = "Desk \"é\"/1", .addresses = {"10.0.0.2:8443"}, .version = "1.0",
          .protocol = 1};
}

// A founder F with a second server A, a paired device, facts of both and a
// preference, signed as they should be.
struct Mesh {
  identity::Identity f = fresh();
  identity::Identity a = fresh();
  std::mt19937 rng{7};
  list::PublicKey phone = made_up_key(rng);
  List list{.mesh = mesh_of(f)};

  Mesh() {
    list.servers = {signed_by(f, list.mesh, server_body(f, f, "F")), signed_by(f, list.mesh, server_body(a, f, "A"))};
    list.devices = {signed_by(f, list.mesh, device_body(phone, f))};
    list.facts = {signed_by(f, list.mesh, facts_body(f)), signed_by(a, list.mesh, facts_body(a))};
    list.preferences = {signed_by(a, list.mesh,
                             list::PreferBody{.account = "me@example.org", .server = a.id(), .by = a.id(), .at_ms = 30})};
  }

  // `by` removes `id`, keeping nothing else.
  void remove(const std::string& id, const identity::Identity& by) {
    list.removals.push_back(signed_by(by, list.mesh, list::RemovalBody{.id = id, .by = by.id(), .keep = {}, .at_ms = 40}));
  }
};

// `text` without the part from `from` up to `to`.
std::string without(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  const std::size_t end = text.find(to);
  EXPECT_TRUE(at != std::string::npos && end != std::string::npos && at < end) << from << to;
  if (at < end && end != std::string::npos) text.erase(at, end - at);
  return text;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ListDocument, WritesTheExactDocumentAndReadsItBack) {
  const identity::Identity f = fresh();
  List founded{.mesh = mesh_of(f), .version = 9};
  founded.servers = {signed_by(f, founded.mesh, server_body(f, f, "F"))};
  founded.settle();
  const std::string sig = identity::base64url(std::span<const std::uint8_t>(founded.servers[0].sig));
  EXPECT_EQ(founded.to_bytes(), "{\"v\":1,\"mesh\":\"" + founded.mesh + "\",\"servers\":[{\"body\":{\"id\":\"" + f.id() +
                                    "\",\"name\":\"F\",\"kind\":\"desktop\",\"key\":\"" + f.public_key().text() +
                                    "\",\"added_by\":\"" + f.id() + "\",\"added_ms\":10},\"sig\":\"" + sig +
                                    "\"}],\"devices\":[],\"facts\":[],\"removals\":[],\"prefer\":[],\"tombstones\":[]}");

  Mesh m;
  m.list.settle();
  m.list.version = 1;
  const std::string bytes = m.list.to_bytes();
  auto read = List::from_bytes(bytes);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, m.list);
  EXPECT_EQ(read->version, 1u);
  EXPECT_EQ(read->settled_servers.size(), 2u);
  EXPECT_EQ(read->to_bytes(), bytes);
}

TEST(ListDocument, SignedBytesAreTagKindMeshAndCompactBody) {
  Mesh m;
  const list::ServerBody& body = m.list.servers[0].body;
  const auto bytes = list::entry_bytes(m.list.mesh, body);
  ASSERT_TRUE(bytes);
  const std::string tail = "\nserver\n" + m.list.mesh + "\n" + orvel_core::json::to_text(body);
  ASSERT_EQ(bytes->size(), 19 + tail.size());
  EXPECT_EQ(bytes->substr(19), tail);
  const std::string tag = bytes->substr(0, 19);
  for (char c : tag) EXPECT_TRUE(c > ' ' && c < 127) << tag;

  // The same tag before every kind word.
  const auto facts = list::entry_bytes(m.list.mesh, m.list.facts[0].body);
  const auto prefer = list::entry_bytes(m.list.mesh, m.list.preferences[0].body);
  const auto device = list::entry_bytes(m.list.mesh, m.list.devices[0].body);
  const auto removal = list::entry_bytes(m.list.mesh, list::RemovalBody{.id = "0123456789abcdef", .by = m.f.id()});
  ASSERT_TRUE(facts && prefer && device && removal);
  EXPECT_EQ(*facts, tag + "\nfacts\n" + m.list.mesh + "\n" + orvel_core::json::to_text(m.list.facts[0].body));
  EXPECT_TRUE(prefer->starts_with(tag + "\nprefer\n"));
  EXPECT_TRUE(device->starts_with(tag + "\ndevice\n"));
  EXPECT_TRUE(removal->starts_with(tag + "\nremoval\n"));

  // A text that is not UTF-8 has no signed bytes and no signature.
  list::ServerBody broken = body;
  broken.name = "\xff";
  EXPECT_FALSE(list::entry_bytes(m.list.mesh, broken));
  EXPECT_TRUE(list::sign(m.f, m.list.mesh, broken).empty());
}

TEST(ListDocument, TheReaderRefusesAnyOtherForm) {
  Mesh m;
  // A founder's signature whose text has both "-" and "_" and needs padding
  // in the padded form, so that each wrong spelling differs from it in that
  // alone.
  std::string sig;
  for (int i = 0; i < 200; ++i) {
    m.list.servers[0].sig = list::sign(m.f, m.list.mesh, m.list.servers[0].body);
    sig = identity::base64url(std::span<const std::uint8_t>(m.list.servers[0].sig));
    if (sig.find('-') != std::string::npos && sig.find('_') != std::string::npos && sig.size() % 4 != 0) break;
  }
  ASSERT_TRUE(sig.find('-') != std::string::npos && sig.find('_') != std::string::npos && sig.size() % 4 != 0);
  m.list.settle();
  const std::string good = m.list.to_bytes();
  ASSERT_TRUE(List::from_bytes(good));
  const std::string quoted_sig = "\"" + sig + "\"";
  std::string plus = sig, slash = sig;
  plus[plus.find('-')] = '+';
  slash[slash.find('_')] = '/';
  const std::string padded = sig + std::string(4 - sig.size() % 4, '=');
  const std::string first_body = orvel_core::json::to_text(server_body(m.f, m.f, "F"));
  const std::string tail = ",\"tombstones\":[]}";

  struct Case {
    std::string what;
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"no tombstones", replaced(good, tail, "}"), true},
      {"white space around", " \n\t" + good + "\r\n ", true},
      {"v 2", replaced(good, "\"v\":1", "\"v\":2"), false},
      {"v 256", replaced(good, "\"v\":1", "\"v\":256"), false},
      {"v 1.0", replaced(good, "\"v\":1", "\"v\":1.0"), false},
      {"v 0", replaced(good, "\"v\":1", "\"v\":0"), false},
      {"no v", replaced(good, "\"v\":1,", ""), false},
      {"a version", replaced(good, tail, tail.substr(0, tail.size() - 1) + ",\"version\":3}"), false},
      {"another member", replaced(good, tail, tail.substr(0, tail.size() - 1) + ",\"x\":[]}"), false},
      {"no prefer", without(good, ",\"prefer\":", ",\"tombstones\":"), false},
      {"no facts", without(good, ",\"facts\":", ",\"removals\":"), false},
      {"prefer twice", replaced(good, tail, ",\"prefer\":[]" + tail), false},
      {"mesh in upper case", replaced(good, "\"mesh\":\"m_", "\"mesh\":\"M_"), false},
      {"another mesh", replaced(good, "\"mesh\":\"m_", "\"mesh\":\"m_0"), false},
      {"anything after", good + "x", false},
      {"two documents", good + good, false},
      {"padded sig", replaced(good, quoted_sig, "\"" + padded + "\""), false},
      {"sig with plus", replaced(good, quoted_sig, "\"" + plus + "\""), false},
      {"sig with slash", replaced(good, quoted_sig, "\"" + slash + "\""), false},
      {"sig not a string", replaced(good, quoted_sig, "null"), false},
      {"envelope with more", replaced(good, quoted_sig, quoted_sig + ",\"at\":1"), false},
      {"envelope without sig", replaced(good, "," + std::string("\"sig\":") + quoted_sig, ""), false},
      {"envelope sig twice", replaced(good, quoted_sig, quoted_sig + ",\"sig\":" + quoted_sig), false},
      {"body with more", replaced(good, first_body, first_body.substr(0, first_body.size() - 1) + ",\"x\":1}"), false},
      {"body members moved, spaced",
       replaced(good, first_body,
                "{ \"name\" : \"F\",\n\"id\":\"" + m.f.id() + "\",\"kind\":\"desktop\",\"key\":\"" +
                    m.f.public_key().text() + "\",\"added_ms\":10,\"added_by\":\"" + m.f.id() + "\" }"),
       true},
      {"body changed", replaced(good, "\"name\":\"F\"", "\"name\":\"G\""), false},
      {"not JSON", good.substr(0, good.size() - 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = List::from_bytes(c.text);
    EXPECT_EQ(read.has_value(), c.ok);
    if (read) {
      EXPECT_EQ(read->to_bytes(), good);
    } else {
      EXPECT_EQ(read.error(), orvel_mesh::Error::Invalid);
    }
  }
}

TEST(ListDocument, TheSizeIsLimitedBeforeReading) {
  Mesh m;
  const std::string good = m.list.to_bytes();
  ASSERT_LT(good.size(), 262144u);
  const std::string full = good + std::string(262144 - good.size(), ' ');
  EXPECT_TRUE(List::from_bytes(full));
  EXPECT_FALSE(List::from_bytes(full + " "));
}

TEST(ListDocument, TheEntryCountsAreLimited) {
  const identity::Identity f = fresh();
  std::mt19937 rng(3);
  const auto with = [&](std::size_t servers, std::size_t devices) {
    List l{.mesh = mesh_of(f)};
    l.servers.push_back(signed_by(f, l.mesh, server_body(f, f, "F")));
    for (std::size_t i = 1; i < servers; ++i) {
      const list::PublicKey key = made_up_key(rng);
      l.servers.push_back(signed_by(f, l.mesh,
                                    list::ServerBody{.id = identity::server_id(key), .name = "S", .key = key,
                                                     .added_by = f.id(), .added_ms = 1}));
    }
    for (std::size_t i = 0; i < devices; ++i) l.devices.push_back(signed_by(f, l.mesh, device_body(made_up_key(rng), f)));
    return l.to_bytes();
  };
  EXPECT_TRUE(List::from_bytes(with(64, 0)));
  EXPECT_FALSE(List::from_bytes(with(65, 0)));
  EXPECT_TRUE(List::from_bytes(with(1, 512)));
  EXPECT_FALSE(List::from_bytes(with(1, 513)));
}

TEST(ListDocument, EachEntryMustBeSignedByItsServer) {
  struct Case {
    std::string what;
    std::function<void(Mesh&)> change;
    bool ok;
    bool rules_ok = true;
  };
  const std::vector<Case> cases = {
      {"as made", [](Mesh&) {}, true},
      {"facts signed by another server",
       [](Mesh& m) { m.list.facts[1] = signed_by(m.f, m.list.mesh, m.list.facts[1].body); }, false},
      {"device signed by a stranger",
       [](Mesh& m) { m.list.devices[0] = signed_by(fresh(), m.list.mesh, m.list.devices[0].body); }, false},
      {"removal by an unknown server",
       [](Mesh& m) {
         const identity::Identity stranger = fresh();
         m.remove(list::device_id(m.phone), stranger);
       },
       false, false},
      {"server signed for another mesh",
       [](Mesh& m) { m.list.servers[1] = signed_by(m.f, "m_0123456789abcdef", m.list.servers[1].body); }, false},
      {"an empty signature", [](Mesh& m) { m.list.preferences[0].sig.clear(); }, false},
      {"removal by a removed server that left its tombstone",
       [](Mesh& m) {
         m.remove(list::device_id(m.phone), m.a);
         m.remove(m.a.id(), m.f);
         m.list.servers.pop_back();
         m.list.facts.pop_back();
         m.list.preferences.clear();
         m.list.tombstones = {{m.a.id(), m.a.public_key()}};
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Mesh m;
    c.change(m);
    m.list.settle();
    EXPECT_EQ(m.list.check().has_value(), c.rules_ok);
    EXPECT_EQ(m.list.check_signatures().has_value(), c.ok);
    EXPECT_EQ(List::from_bytes(m.list.to_bytes()).has_value(), c.ok);
  }
  EXPECT_TRUE(List{}.check_signatures());
  List unsigned_list{.mesh = "m_0123456789abcdef"};
  unsigned_list.devices = Mesh().list.devices;
  EXPECT_FALSE(unsigned_list.check_signatures());
}

TEST(ListDocument, TheListAsAWholeKeepsItsRules) {
  std::mt19937 rng(5);
  struct Case {
    std::string what;
    std::function<void(Mesh&)> change;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"as made", [](Mesh&) {}, true},
      {"a bad mesh id", [](Mesh& m) { m.list.mesh = "m_0123"; }, false},
      {"no server entry", [](Mesh& m) { m.list = List{.mesh = m.list.mesh}; }, false},
      {"another founder",
       [](Mesh& m) { m.list.servers[1].body.added_by = m.list.servers[1].body.id; }, false},
      {"a founder of another mesh", [](Mesh& m) { m.list.mesh = "m_0123456789abcdef"; }, false},
      {"a server id not of its key", [](Mesh& m) { m.list.servers[1].body.id = m.f.id(); }, false},
      {"a server name too long", [](Mesh& m) { m.list.servers[1].body.name = std::string(65, 'n'); }, false},
      {"a server vouched for by no listed server",
       [](Mesh& m) { m.list.servers[1].body.added_by = "s_0123456789abcdef"; }, false},
      {"a device id not of its key", [](Mesh& m) { m.list.devices[0].body.id = "0123456789abcdef"; }, false},
      {"a device vouched for by no listed server",
       [](Mesh& m) { m.list.devices[0].body.added_by = "s_0123456789abcdef"; }, false},
      {"facts of no listed server", [](Mesh& m) { m.list.facts[1].body.id = "s_0123456789abcdef"; }, false},
      {"bad facts", [](Mesh& m) { m.list.facts[1].body.counter = 0; }, false},
      {"facts twice", [](Mesh& m) { m.list.facts.push_back(m.list.facts[0]); }, false},
      {"a preference twice", [](Mesh& m) { m.list.preferences.push_back(m.list.preferences[0]); }, false},
      {"a preference by no signer", [](Mesh& m) { m.list.preferences[0].body.by = "s_0123456789abcdef"; }, false},
      {"a removal by no signer", [](Mesh& m) { m.remove(list::device_id(m.phone), fresh()); }, false},
      {"a tombstone of nothing removed",
       [](Mesh& m) { m.list.tombstones = {{list::device_id(m.phone), m.phone}}; }, false},
      {"a tombstone of a removed device",
       [](Mesh& m) {
         m.remove(list::device_id(m.phone), m.f);
         m.list.tombstones = {{list::device_id(m.phone), m.phone}};
       },
       true},
      {"a broken tombstone",
       [](Mesh& m) {
         m.remove(list::device_id(m.phone), m.f);
         m.list.tombstones = {{list::device_id(m.phone), m.a.public_key()}};
       },
       false},
      {"a tombstone twice",
       [](Mesh& m) {
         m.remove(list::device_id(m.phone), m.f);
         m.list.tombstones = {{list::device_id(m.phone), m.phone}, {list::device_id(m.phone), m.phone}};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Mesh m;
    c.change(m);
    const auto checked = m.list.check();
    EXPECT_EQ(checked.has_value(), c.ok);
    if (!checked) {
      EXPECT_EQ(checked.error(), orvel_mesh::Error::Invalid);
    }
  }
  // 65 servers or 513 devices are too many, whatever else holds.
  Mesh m;
  m.list.servers.resize(65, m.list.servers[1]);
  EXPECT_FALSE(m.list.check());
  Mesh d;
  for (int i = 0; i < 512; ++i) d.list.devices.push_back(signed_by(d.f, d.list.mesh, device_body(made_up_key(rng), d.f)));
  EXPECT_FALSE(d.list.check());
  d.list.devices.pop_back();
  EXPECT_TRUE(d.list.check());
}

TEST(ListDocument, RemovedMembersAreWrittenAsTombstones) {
  Mesh m;
  const std::string phone = list::device_id(m.phone);
  m.remove(phone, m.f);
  m.remove(m.a.id(), m.f);
  m.list.tombstones = {{phone, m.phone}, {phone, m.phone}};
  m.list.settle();
  const auto doc = orvel_core::json::parse(m.list.to_bytes());
  ASSERT_TRUE(doc);
  const auto member = [&](std::string_view key) { return doc->find(key)->as_array(); };
  EXPECT_EQ(member("devices").size(), 1u);
  EXPECT_EQ(member("servers").size(), 2u);
  // Only the founder's facts; the removed server's preference is gone.
  ASSERT_EQ(member("facts").size(), 1u);
  EXPECT_EQ(member("facts")[0].find("body")->find("id")->as_string(), m.f.id());
  EXPECT_TRUE(member("prefer").empty());
  // The device's tombstone once.
  ASSERT_EQ(member("tombstones").size(), 1u);
  EXPECT_EQ(member("tombstones")[0].find("id")->as_string(), phone);

  // A removed device with no tombstone of its own gets one.
  Mesh n;
  n.remove(list::device_id(n.phone), n.f);
  n.list.settle();
  auto read = List::from_bytes(n.list.to_bytes());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->tombstones, (std::vector<list::Tombstone>{{list::device_id(n.phone), n.phone}}));
  EXPECT_EQ(read->devices, n.list.devices);
}

TEST(ListDocument, AnotherImplementationVerifiesAndSignsDocuments) {
  Mesh m;
  m.remove(list::device_id(m.phone), m.a);
  m.list.settle();
  const auto ran = orvel_testing::run_program(
      {"/usr/bin/python3", (orvel_testing::source_root() / "tests/crypto/mesh_list.py").string()},
      m.list.to_bytes() + "\n");
  ASSERT_EQ(ran.status, 0);
  std::istringstream out(ran.out);
  std::string word, verdicts, compact;
  out >> word >> verdicts >> compact;
  EXPECT_EQ(word, "checked");
  // Servers, devices, facts, removals, prefer, in document order.
  EXPECT_EQ(verdicts, "good,good,good,good,good,good,good");
  EXPECT_EQ(compact, "compact");
  const auto text_of = [](std::string_view encoded) {
    const auto bytes = identity::from_base64url(encoded);
    EXPECT_TRUE(bytes) << encoded;
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  };
  std::string spaced, compact_theirs;
  out >> word >> spaced >> compact_theirs;
  ASSERT_EQ(word, "document");
  const std::string text = text_of(spaced);
  auto read = List::from_bytes(text);
  ASSERT_TRUE(read) << text;
  EXPECT_EQ(read->servers.size(), 1u);
  EXPECT_EQ(read->devices.size(), 1u);
  ASSERT_EQ(read->settled_servers.size(), 1u);
  EXPECT_EQ(read->settled_servers[0].facts.name, "Python \u00fc/\"\\");
  EXPECT_EQ(read->mesh, "m_" + read->servers[0].body.id.substr(2));
  // Written back compact, body members in their order, byte for byte as
  // the other side writes the same document.
  EXPECT_EQ(read->to_bytes(), text_of(compact_theirs));
}

}  // namespace list_document_test
