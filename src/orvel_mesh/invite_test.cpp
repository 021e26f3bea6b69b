#include "orvel_mesh/invite.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_mesh/identity.hpp"
#include "orvel_mesh/identity_testing.hpp"
#include "orvel_testing/servers.hpp"

namespace invite_test {

namespace list = orvel_mesh::list;
namespace identity = orvel_mesh::identity;
namespace json = orvel_core::json;
using orvel_mesh::invite::Invite;
using orvel_mesh::invite::invitation_ok;

constexpr std::string_view kPrefix = "orvel://join/";

list::Server server_of(const list::PublicKey& key, std::string added_by = {}) {
  const std::string id = identity::server_id(key);
  return {.id = id, .name = "Desk", .kind = list::Kind::Desktop, .key = key,
          .added_by = added_by.empty() ? id : added_by, .added_ms = 1767225600000,
          .facts = {.counter = 3, .name = "Desk", .addresses = {"192.168.1.20:49741"}, .version = "0.9",
                    .protocol = 1}};
}

// An invitation from a server that founded its mesh.
Invite founded() {
  const list::Server server = server_of(identity::testing::Signer{}.public_key());
  return {.mesh = "m_" + server.id.substr(2), .server = server,
          .addresses = {"192.168.1.20:49741", "https://desk.example.org:8443/mesh"}, .code = "Ab3-_x",
          .expires_s = 1767225900};
}

std::string link_of_json(std::string_view text) { return std::string(kPrefix) + identity::base64url(text); }

std::string payload(const std::string& link) {
  const auto bytes = identity::from_base64url(std::string_view(link).substr(kPrefix.size()));
  EXPECT_TRUE(bytes);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(Invite, RoundTrips) {
  const Invite invite = founded();
  const std::string link = Invite::encode(invite);
  ASSERT_TRUE(link.starts_with(kPrefix)) << link;
  EXPECT_EQ(Invite::decode(link), invite);
  EXPECT_EQ(payload(link), "{\"v\":1,\"mesh\":\"" + invite.mesh + "\",\"server\":" + json::to_text(invite.server) +
                               ",\"addresses\":[\"192.168.1.20:49741\",\"https://desk.example.org:8443/mesh\"],"
                               "\"code\":\"Ab3-_x\",\"expires_s\":1767225900}");
  Invite vouched = founded();
  vouched.server = server_of(vouched.server.key, "s_0123456789abcdef");
  vouched.mesh = "m_fedcba9876543210";
  vouched.server.facts = {};
  vouched.addresses = {};
  vouched.expires_s = 18446744073709551615u;
  EXPECT_EQ(Invite::decode(Invite::encode(vouched)), vouched);
}

TEST(Invite, TheLinkTextIsStrict) {
  const std::string link = Invite::encode(founded());
  ASSERT_FALSE(link.empty());
  for (const std::string& good : {"\n " + link + " \r\n", "\u00a0\t" + link + "\u2003"})
    EXPECT_TRUE(Invite::decode(good)) << good;
  std::vector<std::string> bad = {
      "ORVEL://JOIN/" + link.substr(kPrefix.size()),
      "orvel://join" + link.substr(kPrefix.size()),
      link + "=",
      link + "==",
      link.substr(0, 20) + " " + link.substr(20),
      link.substr(0, link.size() - 1),
      "",
      std::string(kPrefix),
  };
  // Characters of the standard alphabet in the payload.
  for (char c : {'+', '/'}) {
    std::string standard = link;
    standard[kPrefix.size() + 5] = c;
    bad.push_back(standard);
  }
  for (const auto& text : bad) EXPECT_FALSE(Invite::decode(text)) << text;
}

TEST(Invite, TheJsonFormIsStrict) {
  const Invite invite = founded();
  const std::string server = json::to_text(invite.server);
  const std::string head = "{\"v\":1,\"mesh\":\"" + invite.mesh + "\",\"server\":" + server +
                           ",\"addresses\":[],\"code\":\"c\"";
  EXPECT_TRUE(Invite::decode(link_of_json(head + ",\"expires_s\":5}")));
  // Members in another order, and white space inside.
  EXPECT_TRUE(Invite::decode(link_of_json("{ \"expires_s\" : 5 , \"code\":\"c\",\"addresses\":[],\"server\":" + server +
                                          ",\"mesh\":\"" + invite.mesh + "\",\"v\":1}\n")));
  for (const std::string& bad : std::vector<std::string>{
           head + ",\"expires_s\":5,\"extra\":1}",
           head + "}",
           head + ",\"code\":\"d\",\"expires_s\":5}",
           head + ",\"expires_s\":5}x",
           head + ",\"expires_s\":5",
           "{\"v\":2" + head.substr(6) + ",\"expires_s\":5}",
           "{\"v\":300" + head.substr(6) + ",\"expires_s\":5}",
           "{\"v\":0" + head.substr(6) + ",\"expires_s\":5}",
           "{\"v\":1.0" + head.substr(6) + ",\"expires_s\":5}",
           head + ",\"expires_s\":0}",
           head + ",\"expires_s\":-1}",
           head + ",\"expires_s\":5.5}",
           head + ",\"expires_s\":18446744073709551616}",
           head + ",\"expires_s\":\"5\"}",
           head + ",\"expires_s\":null}",
           // Well formed, but refused by the rules.
           "{\"v\":1,\"mesh\":\"" + invite.mesh + "\",\"server\":" + server + ",\"addresses\":[],\"code\":\"a.b\",\"expires_s\":5}",
       })
    EXPECT_FALSE(Invite::decode(link_of_json(bad))) << bad;
  EXPECT_TRUE(Invite::decode(link_of_json(head + ",\"expires_s\":18446744073709551615}")));
}

TEST(Invite, Rules) {
  EXPECT_TRUE(invitation_ok(founded()));
  const struct {
    const char* what;
    void (*change)(Invite&);
    bool ok;
  } cases[] = {
      {"code of 64", [](Invite& i) { i.code = std::string(64, 'z'); }, true},
      {"code of 65", [](Invite& i) { i.code = std::string(65, 'z'); }, false},
      {"empty code", [](Invite& i) { i.code.clear(); }, false},
      {"code with a dot", [](Invite& i) { i.code = "a.b"; }, false},
      {"code with a plus", [](Invite& i) { i.code = "a+b"; }, false},
      {"16 addresses", [](Invite& i) { i.addresses.assign(16, "10.0.0.1:1"); }, true},
      {"17 addresses", [](Invite& i) { i.addresses.assign(17, "10.0.0.1:1"); }, false},
      {"no address", [](Invite& i) { i.addresses.clear(); }, true},
      {"a bad address", [](Invite& i) { i.addresses.push_back("http://desk"); }, false},
      {"expires 0", [](Invite& i) { i.expires_s = 0; }, false},
      {"founder of another mesh", [](Invite& i) { i.mesh = "m_0123456789abcdef"; }, false},
      {"upper-case mesh", [](Invite& i) { for (char& c : i.mesh) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }, false},
      {"mesh without prefix", [](Invite& i) { i.mesh = i.mesh.substr(2); }, false},
      {"vouched for by another", [](Invite& i) {
         i.server.added_by = "s_0123456789abcdef";
         i.mesh = "m_fedcba9876543210";
       }, true},
      {"id of another key", [](Invite& i) { i.server.id = "s_0123456789abcdef"; i.mesh = "m_0123456789abcdef"; },
       false},
      {"facts half stated", [](Invite& i) { i.server.facts.counter = 0; }, false},
      {"no facts stated", [](Invite& i) { i.server.facts = {}; }, true},
  };
  for (const auto& c : cases) {
    Invite invite = founded();
    c.change(invite);
    EXPECT_EQ(invitation_ok(invite), c.ok) << c.what;
    const std::string link = Invite::encode(invite);
    EXPECT_EQ(link.empty(), !c.ok) << c.what;
  }
}

TEST(Invite, TheLinkHasALengthLimit) {
  Invite big = founded();
  big.addresses.assign(16, "https://desk.example.org/" + std::string(1000, 'p'));
  ASSERT_TRUE(invitation_ok(big));
  EXPECT_EQ(Invite::encode(big), "");

  // Grown to the limit exactly, then one byte past it, with white space.
  Invite invite = founded();
  const std::string link = Invite::encode(invite);
  ASSERT_LT(link.size(), 16384u);
  const std::string padded = std::string(16384 - link.size(), ' ') + link;
  EXPECT_EQ(Invite::decode(padded), invite);
  EXPECT_FALSE(Invite::decode(padded + "\n"));
}

TEST(Invite, AnotherImplementationReadsAndWritesLinks) {
  const Invite invite = founded();
  const auto ran = orvel_testing::run_program(
      {"/usr/bin/python3", (orvel_testing::source_root() / "tests/crypto/mesh_invite.py").string()},
      "link " + Invite::encode(invite) + "\n");
  ASSERT_EQ(ran.status, 0);
  std::istringstream out(ran.out);
  std::string word, members, id, curve, theirs;
  out >> word >> members >> id >> curve;
  EXPECT_EQ(word, "read");
  EXPECT_EQ(members, "v,mesh,server,addresses,code,expires_s");
  EXPECT_EQ(id, "good");
  EXPECT_EQ(curve, "good");
  out >> word >> theirs;
  ASSERT_EQ(word, "link");
  const auto read = Invite::decode(theirs);
  ASSERT_TRUE(read) << theirs;
  EXPECT_EQ(read->mesh, "m_" + read->server.id.substr(2));
  EXPECT_EQ(read->server.id, identity::server_id(read->server.key));
  EXPECT_EQ(read->server.kind, list::Kind::Portable);
  EXPECT_EQ(read->server.facts.addresses, std::vector<std::string>{"10.1.2.3:49741"});
  EXPECT_EQ(read->code, "Py-code_1");
  EXPECT_EQ(read->expires_s, 2000000000u);
  EXPECT_EQ(Invite::encode(*read), theirs);
}

}  // namespace invite_test
