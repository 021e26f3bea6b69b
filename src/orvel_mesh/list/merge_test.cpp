#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "orvel_mesh/identity.hpp"
#include "orvel_mesh/identity_testing.hpp"
#include "orvel_mesh/list/list_testing.hpp"
#include "orvel_mesh/list/records.hpp"

namespace list_merge_test {

namespace list = orvel_mesh::list;
namespace identity = orvel_mesh::identity;
using list::List;
using orvel_mesh::Error;
using Ids = std::vector<std::string>;
using list::testing::fresh;
using list::testing::paired;
using list::testing::sorted;

list::Server record(const identity::Identity& who, const identity::Identity& by, std::string name = "S") {
  return {.id = who.id(), .name = std::move(name), .kind = list::Kind::Desktop, .key = who.public_key(),
          .added_by = by.id(), .added_ms = 10, .facts = {}};
}

list::Facts facts(std::string name, std::vector<std::string> addresses = {"10.0.0.2:49741"}) {
  return {.counter = 0, .name = std::move(name), .addresses = std::move(addresses), .version = "1", .protocol = 1};
}

// F founded the mesh and vouched for A and B; each copy starts from here.
struct Mesh {
  identity::Identity f = fresh();
  identity::Identity a = fresh();
  identity::Identity b = fresh();
  List base = List::found(f, "F", list::Kind::Desktop, 1);

  Mesh() {
    EXPECT_TRUE(base.add_server(f, record(a, f, "A")));
    EXPECT_TRUE(base.add_server(f, record(b, f, "B")));
  }

  // A copy as another server holds it after reading the document.
  List copy() const { return *List::from_bytes(base.to_bytes()); }
};

TEST(ListMerge, ItsOwnDocumentChangesNothing) {
  Mesh m;
  ASSERT_TRUE(m.base.say(m.a, facts("A")));
  ASSERT_TRUE(m.base.add_device(m.b, paired(identity::testing::Signer{}.public_key(), m.b)));
  ASSERT_FALSE(m.base.remove(m.f, list::device_id(m.base.devices[0].body.key), {}, 4).empty());
  ASSERT_TRUE(m.base.prefer(m.a, "acct", m.a.id(), 5));
  const List before = m.base;
  const auto merged = m.base.merge(before.to_bytes());
  ASSERT_TRUE(merged);
  EXPECT_FALSE(merged->changed);
  EXPECT_TRUE(merged->removed.empty());
  EXPECT_EQ(m.base.version, before.version);
  EXPECT_EQ(m.base.to_bytes(), before.to_bytes());
}

TEST(ListMerge, RefusedCopiesLeaveTheListAlone) {
  Mesh m;
  List other_mesh = List::found(fresh(), "Elsewhere", list::Kind::Desktop, 1);
  // Two copies that each fit, with far more than fits together.
  List big_f = m.copy();
  List big_a = m.copy();
  std::vector<std::string> long_addresses;
  for (int i = 0; i < 16; ++i) long_addresses.push_back("https://a.example/" + std::string(8500, 'p'));
  ASSERT_TRUE(big_f.say(m.f, facts("F", long_addresses)));
  ASSERT_TRUE(big_a.say(m.a, facts("A", long_addresses)));
  const std::string big_a_bytes = big_a.to_bytes();
  ASSERT_LT(big_a_bytes.size(), 262144u);
  ASSERT_GT(big_a_bytes.size() + big_f.to_bytes().size(), 262144u + m.base.to_bytes().size());

  std::string damaged = m.base.to_bytes();
  damaged[damaged.find("\"name\":\"A\"") + 8] = 'Z';
  const struct {
    std::string what;
    List mine;
    std::string theirs;
    Error error;
  } cases[] = {
      {"another mesh", m.copy(), other_mesh.to_bytes(), Error::OtherMesh},
      {"a signature that does not verify", m.copy(), damaged, Error::Invalid},
      {"not a document", m.copy(), "{}", Error::Invalid},
      {"nothing", m.copy(), "", Error::Invalid},
      {"a result too large", big_f, big_a_bytes, Error::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    List mine = c.mine;
    const auto merged = mine.merge(c.theirs);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error(), c.error);
    EXPECT_EQ(mine, c.mine);
  }
}

TEST(ListMerge, DivergedCopiesMeetInTheSameDocument) {
  Mesh m;
  const list::PublicKey phone = identity::testing::Signer{}.public_key();
  const list::PublicKey tablet = identity::testing::Signer{}.public_key();
  ASSERT_TRUE(m.base.add_device(m.f, paired(phone, m.f)));
  List at_a = m.copy();
  List at_f = m.base;

  // F pairs a tablet and states its facts; A takes the phone out, states its
  // facts and prefers itself for an account.
  ASSERT_TRUE(at_f.add_device(m.f, paired(tablet, m.f, "Tablet")));
  ASSERT_TRUE(at_f.say(m.f, facts("Desk")));
  ASSERT_EQ(at_a.remove(m.a, list::device_id(phone), {}, 30), Ids{list::device_id(phone)});
  ASSERT_TRUE(at_a.say(m.a, facts("Lap")));
  ASSERT_TRUE(at_a.prefer(m.a, "acct", m.a.id(), 31));

  const std::string f_bytes = at_f.to_bytes();
  const std::string a_bytes = at_a.to_bytes();
  const std::uint64_t f_version = at_f.version;
  const auto into_f = at_f.merge(a_bytes);
  const auto into_a = at_a.merge(f_bytes);
  ASSERT_TRUE(into_f && into_a);
  EXPECT_TRUE(into_f->changed);
  EXPECT_TRUE(into_a->changed);
  EXPECT_EQ(into_f->removed, Ids{list::device_id(phone)});
  EXPECT_TRUE(into_a->removed.empty());
  EXPECT_EQ(at_f.version, f_version + 1);
  EXPECT_EQ(at_f.to_bytes(), at_a.to_bytes());
  EXPECT_EQ(at_f.settled_servers, at_a.settled_servers);
  EXPECT_EQ(at_f.settled_devices, at_a.settled_devices);

  EXPECT_FALSE(at_f.device(list::device_id(phone)));
  EXPECT_TRUE(at_f.device(list::device_id(tablet)));
  EXPECT_EQ(at_f.server(m.f.id())->name, "Desk");
  EXPECT_EQ(at_f.server(m.a.id())->name, "Lap");
  EXPECT_EQ(at_f.preferred("acct"), m.a.id());
  // The merged document is read back as it is.
  auto read = List::from_bytes(at_f.to_bytes());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->to_bytes(), at_f.to_bytes());

  // Merging again, either way, changes nothing.
  const std::uint64_t merged_version = at_f.version;
  const auto again = at_f.merge(a_bytes);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_TRUE(again->removed.empty());
  EXPECT_EQ(at_f.version, merged_version);
  const auto back = at_a.merge(at_f.to_bytes());
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->changed);
}

TEST(ListMerge, RivalVersionsOfAnEntryAreChosenTheSameEitherWay) {
  struct Case {
    std::string what;
    std::function<void(Mesh&, List&)> first;
    std::function<void(Mesh&, List&)> second;
    // What both merged copies show.
    std::function<void(const Mesh&, const List&)> check;
  };
  const list::PublicKey phone = identity::testing::Signer{}.public_key();
  const auto facts_named = [](const List& l, const identity::Identity& who) {
    return l.server(who.id())->facts.name;
  };
  const std::vector<Case> cases = {
      {"a server's names from one voucher",
       [](Mesh& m, List& l) { ASSERT_TRUE(l.add_server(m.a, record(m.b, m.a, "Beta"))); },
       [](Mesh& m, List& l) { ASSERT_TRUE(l.add_server(m.a, record(m.b, m.a, "Alpha"))); },
       [](const Mesh& m, const List& l) {
         const auto by_a = std::count_if(l.servers.begin(), l.servers.end(), [&](const auto& s) {
           return s.body.id == m.b.id() && s.body.added_by == m.a.id();
         });
         EXPECT_EQ(by_a, 1);
         for (const auto& s : l.servers) {
           if (s.body.added_by == m.a.id()) {
             EXPECT_EQ(s.body.name, "Alpha");
           }
         }
       }},
      {"a device's names from one voucher",
       [&](Mesh& m, List& l) { ASSERT_TRUE(l.add_device(m.a, paired(phone, m.a, "Phone"))); },
       [&](Mesh& m, List& l) { ASSERT_TRUE(l.add_device(m.a, paired(phone, m.a, "Handset"))); },
       [&](const Mesh&, const List& l) {
         ASSERT_EQ(l.devices.size(), 1u);
         EXPECT_EQ(l.device(list::device_id(phone))->name, "Handset");
       }},
      {"facts with a higher counter",
       [](Mesh& m, List& l) { ASSERT_TRUE(l.say(m.a, facts("Zed"))); },
       [](Mesh& m, List& l) {
         ASSERT_TRUE(l.say(m.a, facts("Able")));
         ASSERT_TRUE(l.say(m.a, facts("Able")));
       },
       [&](const Mesh& m, const List& l) {
         EXPECT_EQ(facts_named(l, m.a), "Able");
         EXPECT_EQ(l.server(m.a.id())->facts.counter, 2u);
       }},
      {"facts with one counter",
       [](Mesh& m, List& l) { ASSERT_TRUE(l.say(m.a, facts("One"))); },
       [](Mesh& m, List& l) { ASSERT_TRUE(l.say(m.a, facts("Two"))); },
       [&](const Mesh& m, const List& l) {
         // The greater text of the two bodies.
         EXPECT_EQ(facts_named(l, m.a), "Two");
         EXPECT_EQ(l.facts.size(), 1u);
       }},
      {"preferences of one server for one account",
       [](Mesh& m, List& l) { ASSERT_TRUE(l.prefer(m.a, "acct", m.b.id(), 9)); },
       [](Mesh& m, List& l) { ASSERT_TRUE(l.prefer(m.a, "acct", m.f.id(), 5)); },
       [](const Mesh& m, const List& l) {
         EXPECT_EQ(l.preferences.size(), 1u);
         EXPECT_EQ(l.preferred("acct"), m.b.id());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Mesh m;
    List one = m.copy();
    List two = m.copy();
    c.first(m, one);
    c.second(m, two);
    List one_then_two = one;
    List two_then_one = two;
    ASSERT_TRUE(one_then_two.merge(two.to_bytes()));
    ASSERT_TRUE(two_then_one.merge(one.to_bytes()));
    EXPECT_EQ(one_then_two.to_bytes(), two_then_one.to_bytes());
    c.check(m, one_then_two);
    c.check(m, two_then_one);
  }
}

TEST(ListMerge, ThreeCopiesInAnyOrderGiveOneList) {
  Mesh m;
  const identity::Identity c = fresh();
  const list::PublicKey phone = identity::testing::Signer{}.public_key();
  // F pairs a phone; A vouches for C and prefers it; B takes A out, keeping
  // only F and itself, so C, vouched for by A alone, goes too.
  std::array<List, 3> copies = {m.copy(), m.copy(), m.copy()};
  ASSERT_TRUE(copies[0].add_device(m.f, paired(phone, m.f)));
  ASSERT_TRUE(copies[0].say(m.f, facts("F")));
  ASSERT_TRUE(copies[1].add_server(m.a, record(c, m.a)));
  ASSERT_TRUE(copies[1].prefer(m.a, "acct", c.id(), 7));
  ASSERT_EQ(copies[2].remove(m.b, m.a.id(), Ids{m.f.id()}, 8), Ids{m.a.id()});

  std::array<int, 3> order = {0, 1, 2};
  std::string agreed;
  do {
    SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2]);
    List l = copies[order[0]];
    ASSERT_TRUE(l.merge(copies[order[1]].to_bytes()));
    const auto last = l.merge(copies[order[2]].to_bytes());
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->changed);
    if (agreed.empty()) agreed = l.to_bytes();
    EXPECT_EQ(l.to_bytes(), agreed);
    EXPECT_TRUE(l.removed(m.a.id()));
    EXPECT_TRUE(l.removed(c.id()));
    EXPECT_TRUE(l.device(list::device_id(phone)));
    EXPECT_EQ(l.preferred("acct"), std::nullopt);
    EXPECT_EQ(l.settled_servers.size(), 2u);
  } while (std::next_permutation(order.begin(), order.end()));

  // What the merge of the first two tells the third: A and C have gone.
  List pair = copies[0];
  ASSERT_TRUE(pair.merge(copies[1].to_bytes()));
  const auto told = pair.merge(copies[2].to_bytes());
  ASSERT_TRUE(told);
  EXPECT_EQ(told->removed, sorted({m.a.id(), c.id()}));
}

}  // namespace list_merge_test
