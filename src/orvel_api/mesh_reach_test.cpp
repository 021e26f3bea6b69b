#include "orvel_api/mesh_reach.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvel_api/mesh_testing.hpp"
#include "orvel_core/json/json.hpp"

namespace mesh_reach_test {

namespace cj = orvel_core::json;
using namespace orvel_api::mesh;
using orvel_api::mesh::testing::read_outcome;

TEST(MeshReach, ReachBodies) {
  struct Case {
    const char* name;
    std::string in;
    std::string outcome;
    Reach want{};
  };
  const std::vector<Case> cases = {
      {"both", R"({"tailnet":true,"lan":false})", "(read)", {true, false}},
      {"other order and a key of any value", R"({"lan":true,"tailnet":false,"x":[1,{"y":null}]})", "(read)",
       {false, true}},
      {"white space after", " {\"tailnet\":false,\"lan\":true} \n", "(read)", {false, true}},
      {"lan missing", R"({"tailnet":true})", "missing field `lan`"},
      {"numbers for flags", R"({"tailnet":1,"lan":0})", "invalid type: integer `1`, expected a boolean"},
      {"lan twice", R"({"tailnet":true,"lan":true,"lan":true})", "duplicate field `lan`"},
      {"null flag", R"({"tailnet":null,"lan":true})", "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_outcome<Reach>(c.in), c.outcome);
    if (auto r = cj::from_text<Reach>(c.in)) {
      EXPECT_EQ(*r, c.want);
    }
  }
  for (std::string_view in : {R"({"tailnet":true,"lan":true} x)", R"({"tailnet":true,"lan":true}{})", "", "tailnet"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(cj::from_text<Reach>(in));
  }
  EXPECT_EQ(cj::to_text(Reach{true, false}), R"({"tailnet":true,"lan":false})");
}

TEST(MeshReach, ReachedListsWhatListens) {
  EXPECT_EQ(cj::to_text(Reached{true, true, {}}), R"({"tailnet":true,"lan":true,"listening":[]})");
  EXPECT_EQ(cj::to_text(Reached{false, true, {"192.168.1.5:49733", "[fe80::1]:49733"}}),
            R"({"tailnet":false,"lan":true,"listening":["192.168.1.5:49733","[fe80::1]:49733"]})");
}

TEST(MeshReach, AddressForms) {
  const Address a{Via::Tunnel, "wss://t.example.org", Trust::Web};
  EXPECT_EQ(cj::to_text(a), R"({"via":"tunnel","url":"wss://t.example.org","trust":"web"})");
  EXPECT_EQ(cj::render(cj::to_value(a)), R"({"trust":"web","url":"wss://t.example.org","via":"tunnel"})");
  EXPECT_EQ(cj::debug_text(a), R"(Address { via: Tunnel, url: "wss://t.example.org", trust: Web })");
  EXPECT_EQ(read_outcome<Address>(R"({"trust":"web","url":"wss://t.example.org","via":"tunnel"})"), "(read)");
  EXPECT_EQ(*cj::from_text<Address>(R"({"trust":"web","url":"wss://t.example.org","via":"tunnel"})"), a);
  EXPECT_EQ(read_outcome<Address>(R"({"via":"wan","url":"wss://x.example","trust":"web"})"),
            "unknown variant `wan`, expected one of `loopback`, `tailnet`, `lan`, `tunnel`");
  EXPECT_EQ(read_outcome<Address>(R"({"via":"lan","url":"wss://x.example","trust":"Key"})"),
            "unknown variant `Key`, expected one of `local`, `key`, `web`");
  EXPECT_EQ(read_outcome<Address>(R"({"via":"lan","trust":"key"})"), "missing field `url`");
}

TEST(MeshReach, AnnouncedAddresses) {
  struct Case {
    std::string text;
    std::optional<Address> want;
  };
  const auto lan = [](std::string url) { return Address{Via::Lan, std::move(url), Trust::Key}; };
  // A host name of `size` characters in labels of at most 60.
  const auto dotted = [](std::size_t size) {
    std::string name(size, 'a');
    for (std::size_t i = 60; i < size; i += 61) name[i] = '.';
    return name;
  };
  const std::vector<Case> cases = {
      {"wss://192.168.1.5:80", std::nullopt},
      {"wss://192.168.1.5:1023", std::nullopt},
      {"wss://192.168.1.5:1024", lan("wss://192.168.1.5:1024")},
      {"wss://192.168.1.5:49741", lan("wss://192.168.1.5:49741")},
      {"wss://10.0.0.1:65535", lan("wss://10.0.0.1:65535")},
      {"wss://10.0.0.1:65536", std::nullopt},
      {"wss://172.16.0.1:50000", lan("wss://172.16.0.1:50000")},
      {"wss://172.31.255.255:50000", lan("wss://172.31.255.255:50000")},
      {"wss://172.32.0.1:50000", std::nullopt},
      {"wss://172.15.0.1:50000", std::nullopt},
      {"wss://192.169.0.1:50000", std::nullopt},
      {"wss://100.64.0.1:49741", Address{Via::Tailnet, "wss://100.64.0.1:49741", Trust::Key}},
      {"wss://100.127.255.254:49741", Address{Via::Tailnet, "wss://100.127.255.254:49741", Trust::Key}},
      {"wss://100.128.0.1:49741", std::nullopt},
      {"wss://100.63.0.1:49741", std::nullopt},
      {"wss://127.0.0.1:49741", std::nullopt},
      {"wss://8.8.8.8:49741", std::nullopt},
      {"wss://192.168.01.5:49741", std::nullopt},
      {"wss://192.168.1.256:49741", std::nullopt},
      {"wss://192.168.1:49741", std::nullopt},
      {"wss://192.168.1.5", std::nullopt},
      {"wss://192.168.1.5:", std::nullopt},
      {"wss://mac.example.org", Address{Via::Tunnel, "wss://mac.example.org", Trust::Web}},
      {"wss://a-1.b2.example", Address{Via::Tunnel, "wss://a-1.b2.example", Trust::Web}},
      {"wss://localhost", std::nullopt},
      {"wss://Mac.example.org", std::nullopt},
      {"wss://mac_1.example.org", std::nullopt},
      {"wss://mac..example.org", std::nullopt},
      {"wss://.example.org", std::nullopt},
      {"wss://example.org.", std::nullopt},
      {"wss://" + std::string(64, 'a') + ".example", std::nullopt},
      {"wss://" + std::string(63, 'a') + ".example",
       Address{Via::Tunnel, "wss://" + std::string(63, 'a') + ".example", Trust::Web}},
      {"wss://mac.example.123", std::nullopt},
      {"wss://mac.example.org:443", std::nullopt},
      {"wss://" + dotted(254), std::nullopt},
      {"wss://" + dotted(253), Address{Via::Tunnel, "wss://" + dotted(253), Trust::Web}},
      {"ws://192.168.1.5:49741", std::nullopt},
      {"https://mac.example.org", std::nullopt},
      {"WSS://mac.example.org", std::nullopt},
      {" wss://mac.example.org", std::nullopt},
      {"wss://", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(address(c.text), c.want);
  }
}

TEST(MeshReach, NamesAsShown) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"Studio", "Studio"},
      {"  Studio Mac \t", "Studio Mac"},
      {"\u200b\u200e\u2060\ufeff", "Computer"},
      {"", "Computer"},
      {"   ", "Computer"},
      {"Stu\x01" "dio\x7f\u0085", "Studio"},
      {"Ev\u202eil\u2066", "Evil"},
      {std::string(80, 'x'), std::string(64, 'x')},
      {std::string(63, 'x') + " y", std::string(63, 'x')},
      {"\u200b" + std::string(64, 'x') + "z", std::string(64, 'x')},
      {"Caf\u00e9 \u00e0 Paris", "Caf\u00e9 \u00e0 Paris"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean(c.name), c.shown);
  }
}

}  // namespace mesh_reach_test
