#include "orvel_mesh/list/records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "orvel_core/json/json.hpp"
#include "orvel_mesh/identity_testing.hpp"

namespace list_records_test {

namespace list = orvel_mesh::list;
namespace json = orvel_core::json;

list::Server founder() {
  const list::PublicKey key = orvel_mesh::identity::testing::Signer{}.public_key();
  const std::string id = orvel_mesh::identity::server_id(key);
  return {.id = id, .name = "Desk", .kind = list::Kind::Desktop, .key = key, .added_by = id, .added_ms = 1,
          .facts = {}};
}

TEST(ListRecords, ServerKeyRule) {
  const list::Server good = founder();
  EXPECT_TRUE(list::server_key_ok(good));
  const list::Server other = founder();
  const struct {
    const char* what;
    void (*change)(list::Server&, const list::Server&);
  } cases[] = {
      {"the id of another key", [](list::Server& s, const list::Server& o) { s.id = o.id; }},
      {"upper-case hex", [](list::Server& s, const list::Server&) {
         for (char& c : s.id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         s.id[0] = 's';
       }},
      {"no prefix", [](list::Server& s, const list::Server&) { s.id = s.id.substr(2); }},
      {"a name of 65 characters", [](list::Server& s, const list::Server&) { s.name = std::string(65, 'n'); }},
      {"an empty name", [](list::Server& s, const list::Server&) { s.name.clear(); }},
      {"a voucher without prefix", [](list::Server& s, const list::Server&) { s.added_by = s.added_by.substr(2); }},
  };
  for (const auto& c : cases) {
    list::Server bad = good;
    c.change(bad, other);
    if (bad.id == good.id && std::string_view(c.what) == "upper-case hex") continue;  // hex of digits only
    EXPECT_FALSE(list::server_key_ok(bad)) << c.what;
    EXPECT_FALSE(list::server_ok(bad)) << c.what;
  }
  // Kind and time are not judged.
  list::Server plain = good;
  plain.kind = list::Kind::Portable;
  plain.added_ms = -1;
  plain.added_by = other.id;
  EXPECT_TRUE(list::server_key_ok(plain));
}

TEST(ListRecords, FactsAreEmptyOrGood) {
  list::Server server = founder();
  EXPECT_TRUE(list::server_ok(server));
  const list::Facts half_stated[] = {
      {.counter = 0, .name = "Desk", .addresses = {}, .version = "", .protocol = 0},
      {.counter = 0, .name = "", .addresses = {"10.0.0.1:49741"}, .version = "", .protocol = 0},
      {.counter = 0, .name = "", .addresses = {}, .version = "1", .protocol = 0},
      {.counter = 0, .name = "", .addresses = {}, .version = "", .protocol = 1},
  };
  for (const auto& facts : half_stated) {
    server.facts = facts;
    EXPECT_TRUE(list::server_key_ok(server));
    EXPECT_FALSE(list::server_ok(server)) << json::to_text(facts);
  }
  server.facts = {.counter = 2, .name = "Desk", .addresses = {"10.0.0.1:49741"}, .version = "1.0", .protocol = 3};
  EXPECT_TRUE(list::server_ok(server));
  server.facts.addresses.push_back("10.0.0.1");
  EXPECT_FALSE(list::server_ok(server));
  server.facts.addresses.pop_back();
  server.facts.name = "";
  EXPECT_FALSE(list::server_ok(server));
}

TEST(ListRecords, ServerJson) {
  list::Server server = founder();
  server.facts = {.counter = 2, .name = "Desk", .addresses = {"10.0.0.1:49741"}, .version = "1.0", .protocol = 3};
  const std::string text = json::to_text(server);
  EXPECT_EQ(text, "{\"id\":\"" + server.id + "\",\"name\":\"Desk\",\"kind\":\"desktop\",\"key\":\"" + server.key.text() +
                      "\",\"added_by\":\"" + server.id + "\",\"added_ms\":1,\"facts\":{\"counter\":2,\"name\":\"Desk\","
                      "\"addresses\":[\"10.0.0.1:49741\"],\"version\":\"1.0\",\"protocol\":3}}");
  EXPECT_EQ(json::from_text<list::Server>(text), server);

  const std::string facts = "{\"protocol\":3,\"version\":\"1.0\",\"addresses\":[\"10.0.0.1:49741\"],\"name\":\"Desk\","
                            "\"counter\":2,\"more\":[1]}";
  const std::string head = "{\"added_ms\":1,\"extra\":{\"a\":null},\"added_by\":\"" + server.id + "\",\"key\":\"" +
                           server.key.text() + "\",\"kind\":\"desktop\",\"name\":\"Desk\",\"id\":\"" + server.id + "\"";
  EXPECT_EQ(json::from_text<list::Server>(head + ",\"facts\":" + facts + "}"), server);
  EXPECT_FALSE(json::from_text<list::Server>(head + "}"));
  EXPECT_FALSE(json::from_text<list::Server>(head + ",\"facts\":" + facts + ",\"facts\":" + facts + "}"));
  EXPECT_FALSE(json::from_text<list::Server>(head + ",\"facts\":null}"));
  EXPECT_FALSE(json::from_text<list::Server>(head + ",\"facts\":{\"counter\":2}}"));
  EXPECT_FALSE(json::from_text<list::Server>(head + ",\"facts\":" + facts + ",\"kind\":\"laptop\"}"));
}

TEST(ListRecords, ListsAreValuesCopiedWhole) {
  list::List original{.mesh = "m_0123456789abcdef"};
  const list::Server server = founder();
  original.servers.push_back({.body = {.id = server.id, .name = server.name, .kind = server.kind, .key = server.key,
                                       .added_by = server.id, .added_ms = 1},
                              .sig = {0x30, 0x00}});
  original.settled_servers.push_back(server);
  original.tombstones.push_back({.id = list::device_id(server.key), .key = server.key});
  original.version = 4;
  list::List copy = original;
  EXPECT_EQ(copy, original);
  copy.servers[0].sig.push_back(1);
  EXPECT_NE(copy, original);
  EXPECT_EQ(original.servers[0].sig.size(), 2u);
}

}  // namespace list_records_test
