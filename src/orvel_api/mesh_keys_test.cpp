#include "orvel_api/mesh_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_api/mesh_testing.hpp"
#include "orvel_core/json/json.hpp"

namespace mesh_keys_test {

namespace cj = orvel_core::json;
using namespace orvel_api::mesh;
using orvel_api::mesh::testing::Case;
using orvel_api::mesh::testing::check;
using orvel_api::mesh::testing::read_outcome;

TEST(MeshKeys, ChallengeAndSessionBodies) {
  check<ChallengeRequest>({
      {"a device id and a list", R"({"device":"0123456789abcdef","more":[1,[2]]})", "(read)"},
      {"any text", R"({"device":"not an id"})", "(read)"},
      {"empty", "{}", "missing field `device`"},
      {"device twice", R"({"device":"a","device":"b"})", "duplicate field `device`"},
      {"device a number", R"({"device":5})", "invalid type: integer `5`, expected a string"},
  });
  EXPECT_EQ(cj::from_text<ChallengeRequest>(R"({"device":"0123456789abcdef","more":[1]})")->device,
            "0123456789abcdef");
  check<KeySessionRequest>({
      {"all three", R"({"signature":"c2ln","nonce":"bm9uY2U","device":"d"})", "(read)"},
      {"without signature", R"({"device":"d","nonce":"n"})", "missing field `signature`"},
      {"nonce a number", R"({"device":"d","nonce":7,"signature":"s"})", "invalid type: integer `7`, expected a string"},
  });
}

TEST(MeshKeys, KeyAndConnectBodies) {
  check<DeviceKey>({
      {"key and signature", R"({"key":"k","signature":"s"})", "(read)"},
      {"signature null", R"({"key":"k","signature":null})", "(read)"},
      {"without signature", R"({"key":"k"})", "(read)"},
      {"without key", R"({"signature":"s"})", "missing field `key`"},
      {"key null", R"({"key":null})", "invalid type: null, expected a string"},
  });
  EXPECT_EQ(*cj::from_text<DeviceKey>(R"({"key":"k","signature":null})"), (DeviceKey{"k", std::nullopt}));
  check<ConnectRequest>({
      {"empty", "{}", "(read)"},
      {"all three", R"({"device":"Phone","key":"k","signature":"s"})", "(read)"},
      {"key and signature null", R"({"key":null,"signature":null})", "(read)"},
      {"device null", R"({"device":null})", "invalid type: null, expected a string"},
      {"device twice", R"({"device":"a","device":"a"})", "duplicate field `device`"},
  });
  EXPECT_EQ(*cj::from_text<ConnectRequest>("{}"), ConnectRequest{});
}

TEST(MeshKeys, JoinBodies) {
  check<JoinRequest>({
      {"invite alone", R"({"invite":"orvel://join/abc"})", "(read)"},
      {"accounts to take from there", R"({"use_theirs":["a1","a2"],"invite":"orvel://join/abc"})", "(read)"},
      {"use_theirs null", R"({"invite":"i","use_theirs":null})", "invalid type: null, expected a sequence"},
      {"use_theirs holding a number", R"({"invite":"i","use_theirs":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {"without invite", R"({"use_theirs":[]})", "missing field `invite`"},
  });
  EXPECT_EQ(*cj::from_text<JoinRequest>(R"({"invite":"orvel://join/abc"})"),
            (JoinRequest{"orvel://join/abc", {}}));
  EXPECT_EQ(cj::from_text<JoinRequest>(R"({"use_theirs":["a1","a2"],"invite":"i"})")->use_theirs,
            (std::vector<std::string>{"a1", "a2"}));
}

TEST(MeshKeys, OneObjectPerBody) {
  for (std::string_view in : {R"({"device":"d"}{"device":"e"})", R"({"device":"d"} 1)", R"({"device":"d"},)",
                              R"(["d"] x)"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(cj::from_text<ChallengeRequest>(in));
  }
  EXPECT_TRUE(cj::from_text<ChallengeRequest>(" {\"device\":\"d\"}\r\n\t"));
  std::string deep = R"({"device":"d","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_FALSE(cj::from_text<ChallengeRequest>(deep));
  std::string fine = R"({"device":"d","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(cj::from_text<ChallengeRequest>(fine));
}

TEST(MeshKeys, Answers) {
  EXPECT_EQ(cj::to_text(Challenge{std::string(43, 'n'), "s_0123456789abcdef", 60}),
            R"({"nonce":")" + std::string(43, 'n') + R"(","server":"s_0123456789abcdef","expires_in":60})");
  const KeySession s{"t0ken", 1700000060, SignedInDevice{"d1", "Phone", 1, 2, 1700000060, "token", std::nullopt}};
  EXPECT_EQ(cj::to_text(s), R"({"token":"t0ken","expires":1700000060,"device":{"id":"d1","name":"Phone",)"
                            R"("created_ms":1,"seen_ms":2,"expires_s":1700000060,"kind":"token","by":null}})");
  const std::string debug = cj::debug_text(s);
  EXPECT_EQ(debug.find("t0ken"), std::string::npos) << debug;
  EXPECT_NE(debug.find("token: [secret], expires: 1700000060"), std::string::npos) << debug;
}

}  // namespace mesh_keys_test
