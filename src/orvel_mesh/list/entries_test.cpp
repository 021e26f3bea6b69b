#include "orvel_mesh/list/entries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_mesh/identity_testing.hpp"

namespace list_entries_test {

namespace list = orvel_mesh::list;
namespace json = orvel_core::json;
using list::PublicKey;

PublicKey fresh_key() { return orvel_mesh::identity::testing::Signer{}.public_key(); }

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The hex16 of a made-up index, in server id form.
std::string server_id_of(std::size_t i) {
  std::string digits = std::to_string(i);
  return "s_" + std::string(16 - digits.size(), '0') + digits;
}

TEST(ListEntries, NamesCountCharactersAndRefuseControls) {
  EXPECT_FALSE(list::name_ok(""));
  EXPECT_TRUE(list::name_ok(repeat("é", 64)));  // 128 bytes
  EXPECT_FALSE(list::name_ok(repeat("é", 65)));
  EXPECT_TRUE(list::name_ok(repeat("a", 64)));
  EXPECT_FALSE(list::name_ok(repeat("a", 65)));
  for (std::string_view bad : {"a\tb", "a\nb", "a\x7f" "b", "a\u0085b"}) EXPECT_FALSE(list::name_ok(bad)) << bad;
  EXPECT_TRUE(list::name_ok("a\u00a0b"));
  EXPECT_TRUE(list::name_ok("Küche ☕"));
}

TEST(ListEntries, CleanNameMakesADisplayName) {
  const struct {
    std::string raw, clean;
  } cases[] = {
      {" \t Laptop  ", "Laptop"},
      {" \t\x01\u0085 \u00a0", "Unnamed server"},
      {"", "Unnamed server"},
      {"Wo\ark", "Work"},
      {repeat("x", 70), repeat("x", 64)},
      {repeat("ä", 70), repeat("ä", 64)},
      // The cut is not trimmed again.
      {repeat("x", 63) + " tail", repeat("x", 63) + " "},
      {"\x02  Desk top \x03", "Desk top"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list::clean_name(c.raw), c.clean) << c.raw;
    EXPECT_TRUE(list::name_ok(list::clean_name(c.raw)));
  }
}

TEST(ListEntries, DeviceIdIsTheServerIdWithoutItsPrefix) {
  const PublicKey key = fresh_key();
  const std::string id = list::device_id(key);
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ("s_" + id, orvel_mesh::identity::server_id(key));
}

TEST(ListEntries, AddressesAServerMayBeReachedAt) {
  const struct {
    std::string address;
    bool ok;
  } cases[] = {
      {"https://mail.example.org:8443/mesh/peer", true},
      {"wss://relay", true},
      {"https://example.org/", true},
      {"https://192.168.1.20", true},
      {"https://0.0.0.0", true},
      {"192.168.1.20:49741", true},
      {"[fe80::1%3]:49741", true},
      {"[2001:db8::7]:8443", true},
      {"[::ffff:192.0.2.1]:1", true},
      {"https://[2001:db8::7]:443", true},
      {"https://example.org:00443", true},
      {"https://300.1.2.3", true},
      {"https://a-b.example.org/~x/%20;y=1,z:@!$&'()*+", true},
      {"wss://10.0.0.1:443", true},
      {"192.168.1.20", false},
      {"0.0.0.0:443", false},
      {"[::]:443", false},
      {"[0:0:0:0:0:0:0:0]:443", false},
      {"[::0.0.0.0]:443", false},
      {"192.168.1.20:0", false},
      {"192.168.1.20:65536", false},
      {"192.168.01.20:443", false},
      {"1.2.3:443", false},
      {"[1.2.3.4::]:443", false},
      {"[1:2:3:4:5:6:7:8:9]:443", false},
      {"[1::2::3]:443", false},
      {"[fe80::1%]:443", false},
      {"https://0.0.0.0:443", false},
      {"http://example.org", false},
      {"HTTPS://example.org", false},
      {"https://", false},
      {"wss://", false},
      {"https://user@example.org", false},
      {"https://example.org:0", false},
      {"https://example.org:65536", false},
      {"https://example.org:123456", false},
      {"https://example.org:", false},
      {"https://[2001:db8::7]", false},
      {"https://-example.org", false},
      {"https://example-.org", false},
      {"https://example.org.", false},
      {"https://example..org", false},
      {"https://example.org/a?b", false},
      {"https://example.org/a#b", false},
      {"https://example.org/caf\u00e9", false},
      {"https://" + repeat("a.", 126) + "ab", false},  // 254 bytes
      {"https://" + repeat("a.", 125) + "abc", true},  // 253 bytes
      {"https://" + repeat("a", 64) + ".org", false},
      {"https://" + repeat("a", 63) + ".org", true},
      {"https://ex_ample.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(list::address_ok(c.address), c.ok) << c.address;
}

TEST(ListEntries, FactsRules) {
  list::FactsBody facts{.id = server_id_of(1), .counter = 1, .name = "Desk", .addresses = {}, .version = "",
                        .protocol = 4000000000u};
  EXPECT_TRUE(list::facts_body_ok(facts));
  facts.counter = 0;
  EXPECT_FALSE(list::facts_body_ok(facts));
  facts.counter = 7;
  facts.addresses.assign(16, "10.0.0.1:49741");
  EXPECT_TRUE(list::facts_body_ok(facts));
  facts.addresses.push_back("10.0.0.1:49741");
  EXPECT_FALSE(list::facts_body_ok(facts));
  facts.addresses = {"10.0.0.1:49741", "10.0.0.1"};
  EXPECT_FALSE(list::facts_body_ok(facts));
  facts.addresses = {};
  facts.version = repeat("v", 32);
  EXPECT_TRUE(list::facts_body_ok(facts));
  facts.version = repeat("v", 33);
  EXPECT_FALSE(list::facts_body_ok(facts));
  facts.version = "1.0\n";
  EXPECT_FALSE(list::facts_body_ok(facts));
  facts.version = "1.0";
  facts.name = "";
  EXPECT_FALSE(list::facts_body_ok(facts));
}

TEST(ListEntries, RemovalRules) {
  const std::string device = list::device_id(fresh_key());
  list::RemovalBody removal{.id = device, .by = server_id_of(1), .keep = {}, .at_ms = -5};
  EXPECT_TRUE(list::removal_body_ok(removal));
  removal.id = server_id_of(2);
  EXPECT_TRUE(list::removal_body_ok(removal));
  removal.by = device;
  EXPECT_FALSE(list::removal_body_ok(removal));
  removal.by = server_id_of(1);
  removal.id = "S_0000000000000002";
  EXPECT_FALSE(list::removal_body_ok(removal));
  removal.id = server_id_of(2);
  for (std::size_t i = 0; i < 70; ++i) removal.keep.push_back(server_id_of(i % 64));
  EXPECT_TRUE(list::removal_body_ok(removal));
  EXPECT_EQ(list::normalized_keep(removal.keep).size(), 64u);
  removal.keep.push_back(server_id_of(64));
  EXPECT_FALSE(list::removal_body_ok(removal));
  removal.keep = {server_id_of(3), device};
  EXPECT_FALSE(list::removal_body_ok(removal));
}

TEST(ListEntries, PreferRules) {
  list::PreferBody prefer{.account = repeat("a", 128), .server = std::nullopt, .by = server_id_of(1), .at_ms = 0};
  EXPECT_TRUE(list::prefer_body_ok(prefer));
  prefer.account += "a";
  EXPECT_FALSE(list::prefer_body_ok(prefer));
  prefer.account = "";
  EXPECT_FALSE(list::prefer_body_ok(prefer));
  prefer.account = "me@example.org";
  prefer.server = server_id_of(2);
  EXPECT_TRUE(list::prefer_body_ok(prefer));
  prefer.server = "s_00000000000000AB";
  EXPECT_FALSE(list::prefer_body_ok(prefer));
  prefer.server = std::nullopt;
  prefer.by = "0000000000000001";
  EXPECT_FALSE(list::prefer_body_ok(prefer));
}

TEST(ListEntries, TombstoneNamesItsKey) {
  const PublicKey key = fresh_key();
  const std::string digits = list::device_id(key);
  std::string upper = digits;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string id;
    bool ok;
  } cases[] = {
      {"s_" + digits, true},
      {digits, true},
      {"s_" + list::device_id(fresh_key()), false},
      {"s_" + upper, upper == digits},
      {"m_" + digits, false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(list::tombstone_ok({c.id, key}), c.ok) << c.id;
}

TEST(ListEntries, DeviceRule) {
  const PublicKey key = fresh_key();
  list::DeviceBody device{.id = list::device_id(key), .name = "Phone", .key = key, .added_by = server_id_of(1),
                          .added_ms = -1};
  EXPECT_TRUE(list::device_body_ok(device));
  device.id = "s_" + device.id;
  EXPECT_FALSE(list::device_body_ok(device));
  device.id = list::device_id(key);
  device.added_by = server_id_of(1).substr(2);
  EXPECT_FALSE(list::device_body_ok(device));
  device.added_by = server_id_of(1);
  device.name = repeat("n", 65);
  EXPECT_FALSE(list::device_body_ok(device));
}

TEST(ListEntries, CommonKeep) {
  using Set = std::set<std::string>;
  const list::RemovalBody a{.id = server_id_of(9), .by = server_id_of(1), .keep = {server_id_of(3), server_id_of(2)}};
  const list::RemovalBody b{.id = server_id_of(8), .by = server_id_of(2), .keep = {server_id_of(3)}};
  const list::RemovalBody c{.id = server_id_of(7), .by = server_id_of(4), .keep = {server_id_of(5)}};
  EXPECT_EQ(list::common_keep({}), Set{});
  EXPECT_EQ(list::keep_set(a), (Set{server_id_of(1), server_id_of(2), server_id_of(3)}));
  const std::vector<list::RemovalBody> one = {a};
  EXPECT_EQ(list::common_keep(one), list::keep_set(a));
  const std::vector<list::RemovalBody> two = {a, b};
  EXPECT_EQ(list::common_keep(two), (Set{server_id_of(2), server_id_of(3)}));
  const std::vector<list::RemovalBody> apart = {a, c};
  EXPECT_EQ(list::common_keep(apart), Set{});
  const std::vector<list::ServerId> keep = {"s_b", "s_a", "s_", "s_b"};
  EXPECT_EQ(list::normalized_keep(keep), (std::vector<std::string>{"s_", "s_a", "s_b"}));
}

TEST(ListEntries, BodiesAreWrittenExactly) {
  const PublicKey key = fresh_key();
  const list::ServerBody server{.id = "s_1", .name = "a\"b\\c\nd\u00e9\x1f/\x7f", .kind = list::Kind::Portable,
                                .key = key, .added_by = "s_2", .added_ms = -12};
  EXPECT_EQ(json::to_text(server), "{\"id\":\"s_1\",\"name\":\"a\\\"b\\\\c\\nd\u00e9\\u001f/\x7f\",\"kind\":\"portable\","
                                   "\"key\":\"" + key.text() + "\",\"added_by\":\"s_2\",\"added_ms\":-12}");
  const list::DeviceBody device{.id = "d", .name = "n", .key = key, .added_by = "s_2", .added_ms = 0};
  EXPECT_EQ(json::to_text(device),
            "{\"id\":\"d\",\"name\":\"n\",\"key\":\"" + key.text() + "\",\"added_by\":\"s_2\",\"added_ms\":0}");
  const list::FactsBody facts{.id = "s_1", .counter = 18446744073709551615u, .name = "n",
                              .addresses = {"a", "b"}, .version = "1.2", .protocol = 4294967295u};
  EXPECT_EQ(json::to_text(facts), "{\"id\":\"s_1\",\"counter\":18446744073709551615,\"name\":\"n\",\"addresses\":[\"a\","
                                  "\"b\"],\"version\":\"1.2\",\"protocol\":4294967295}");
  const list::RemovalBody removal{.id = "x", .by = "s_1", .keep = {}, .at_ms = 5};
  EXPECT_EQ(json::to_text(removal), "{\"id\":\"x\",\"by\":\"s_1\",\"keep\":[],\"at_ms\":5}");
  const list::PreferBody prefer{.account = "me", .server = std::nullopt, .by = "s_1", .at_ms = 1};
  EXPECT_EQ(json::to_text(prefer), "{\"account\":\"me\",\"server\":null,\"by\":\"s_1\",\"at_ms\":1}");
  const list::Tombstone tombstone{.id = "x", .key = key};
  EXPECT_EQ(json::to_text(tombstone), "{\"id\":\"x\",\"key\":\"" + key.text() + "\"}");
  for (const auto& [kind, text] : {std::pair{list::Kind::Desktop, "\"desktop\""}, {list::Kind::Portable, "\"portable\""}})
    EXPECT_EQ(json::to_text(kind), text);
}

TEST(ListEntries, ReadingIsStrictAboutFieldsAndTypes) {
  const std::string key = "\"" + fresh_key().text() + "\"";
  const std::string server = "{\"added_ms\":1, \"added_by\":\"s_2\",\"key\":" + key +
                             ",\"kind\":\"desktop\",\"name\":\"n\",\"id\":\"s_1\"}";
  auto read = json::from_text<list::ServerBody>(server);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(json::to_text(*read), "{\"id\":\"s_1\",\"name\":\"n\",\"kind\":\"desktop\",\"key\":" + key +
                                      ",\"added_by\":\"s_2\",\"added_ms\":1}");
  const std::string base = "{\"id\":\"s_1\",\"name\":\"n\",\"key\":" + key + ",\"added_by\":\"s_2\"";
  for (const std::string& bad : std::vector<std::string>{
           base + ",\"kind\":\"Desktop\",\"added_ms\":1}",
           base + ",\"kind\":\"desktop\",\"added_ms\":1,\"extra\":1}",
           base + ",\"kind\":\"desktop\",\"added_ms\":1,\"name\":\"m\"}",
           base + ",\"kind\":\"desktop\"}",
           base + ",\"kind\":\"desktop\",\"added_ms\":1.0}",
           base + ",\"kind\":\"desktop\",\"added_ms\":9223372036854775808}",
           base + ",\"kind\":\"desktop\",\"added_ms\":\"1\"}",
           "{\"id\":null,\"name\":\"n\",\"key\":" + key + ",\"added_by\":\"s_2\",\"kind\":\"desktop\",\"added_ms\":1}",
           "{\"id\":\"s_1\",\"name\":\"n\",\"key\":\"BAAA\",\"added_by\":\"s_2\",\"kind\":\"desktop\",\"added_ms\":1}",
       })
    EXPECT_FALSE(json::from_text<list::ServerBody>(bad)) << bad;
  EXPECT_TRUE(json::from_text<list::ServerBody>(base + ",\"kind\":\"desktop\",\"added_ms\":-9223372036854775808}"));

  const std::string facts = "{\"id\":\"s_1\",\"counter\":1,\"name\":\"n\",\"addresses\":[],\"version\":\"\",\"protocol\":";
  EXPECT_TRUE(json::from_text<list::FactsBody>(facts + "4294967295}"));
  EXPECT_FALSE(json::from_text<list::FactsBody>(facts + "4294967296}"));
  EXPECT_FALSE(json::from_text<list::FactsBody>(facts + "-1}"));
  EXPECT_FALSE(json::from_text<list::FactsBody>(
      "{\"id\":\"s_1\",\"counter\":-1,\"name\":\"n\",\"addresses\":[],\"version\":\"\",\"protocol\":1}"));
  EXPECT_FALSE(json::from_text<list::RemovalBody>("{\"id\":\"x\",\"by\":\"s_1\",\"keep\":[1],\"at_ms\":5}"));
}

TEST(ListEntries, AnAbsentPreferredServerReadsAsNone) {
  for (std::string_view text : {"{\"account\":\"me\",\"by\":\"s_1\",\"at_ms\":1}",
                                "{\"account\":\"me\",\"server\":null,\"by\":\"s_1\",\"at_ms\":1}"}) {
    auto read = json::from_text<list::PreferBody>(text);
    ASSERT_TRUE(read) << text;
    EXPECT_FALSE(read->server);
    EXPECT_EQ(json::to_text(*read), "{\"account\":\"me\",\"server\":null,\"by\":\"s_1\",\"at_ms\":1}");
  }
  auto read = json::from_text<list::PreferBody>("{\"account\":\"me\",\"server\":\"s_2\",\"by\":\"s_1\",\"at_ms\":1}");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->server, "s_2");
  EXPECT_FALSE(json::from_text<list::PreferBody>("{\"account\":\"me\",\"server\":1,\"by\":\"s_1\",\"at_ms\":1}"));
}

TEST(ListEntries, BodiesCompareEveryField) {
  const list::PreferBody none{.account = "me", .server = std::nullopt, .by = "s_1", .at_ms = 1};
  list::PreferBody some = none;
  some.server = "";
  EXPECT_NE(none, some);
  EXPECT_EQ(none, list::PreferBody(none));
  const PublicKey key = fresh_key();
  PublicKey other = key;
  other.bytes[64] ^= 1;
  const list::DeviceBody a{.id = "d", .name = "n", .key = key, .added_by = "s_2", .added_ms = 0};
  list::DeviceBody b = a;
  EXPECT_EQ(a, b);
  b.key = other;
  EXPECT_NE(a, b);
}

}  // namespace list_entries_test
