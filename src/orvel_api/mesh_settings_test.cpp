#include "orvel_api/mesh_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_api/mesh_testing.hpp"
#include "orvel_core/json/json.hpp"

namespace mesh_settings_test {

namespace cj = orvel_core::json;
using namespace orvel_api::mesh;
using orvel_api::mesh::testing::Case;
using orvel_api::mesh::testing::check;
using orvel_api::mesh::testing::read_outcome;

TEST(MeshSettings, NameAndPreference) {
  check<MeshName>({
      {"a name", R"({"name":"Studio"})", "(read)"},
      {"spaces read; the route refuses them", R"({"name":"   "})", "(read)"},
      {"without name", R"({"title":"Studio"})", "missing field `name`"},
      {"name null", R"({"name":null})", "invalid type: null, expected a string"},
  });
  EXPECT_EQ(cj::to_text(MeshName{"Studio \"2\""}), R"({"name":"Studio \"2\""})");
  check<Prefer>({
      {"a server", R"({"server":"s_0123456789abcdef"})", "(read)"},
      {"null", R"({"server":null})", "(read)"},
      {"empty", "{}", "(read)"},
      {"a number", R"({"server":1})", "invalid type: integer `1`, expected a string"},
  });
  EXPECT_EQ(*cj::from_text<Prefer>("{}"), Prefer{});
  EXPECT_EQ(*cj::from_text<Prefer>(R"({"server":null})"), Prefer{});
}

TEST(MeshSettings, RemoveServer) {
  check<RemoveServer>({
      {"empty", "{}", "(read)"},
      {"empty keep", R"({"keep":[]})", "(read)"},
      {"two kept", R"({"keep":["s_1","s_2"]})", "(read)"},
      {"keep holding a number", R"({"keep":["s_1",2]})", "invalid type: integer `2`, expected a string"},
      {"keep holding null", R"({"keep":[null]})", "invalid type: null, expected a string"},
      {"keep null", R"({"keep":null})", "invalid type: null, expected a sequence"},
  });
  EXPECT_EQ(*cj::from_text<RemoveServer>("{}"), *cj::from_text<RemoveServer>(R"({"keep":[]})"));
  EXPECT_EQ(cj::from_text<RemoveServer>(R"({"keep":["s_1","s_2"]})")->keep, (std::vector<std::string>{"s_1", "s_2"}));
}

TEST(MeshSettings, WindowsAndAnswers) {
  check<OfferingRequest>({
      {"open", R"({"open":true})", "(read)"},
      {"close", R"({"open":false,"for":60})", "(read)"},
      {"a string", R"({"open":"true"})", "invalid type: string \"true\", expected a boolean"},
      {"missing", "{}", "missing field `open`"},
  });
  check<PairingAnswer>({
      {"confirm", R"({"confirm":true})", "(read)"},
      {"a string", R"({"confirm":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"twice", R"({"confirm":true,"confirm":false})", "duplicate field `confirm`"},
  });
  EXPECT_TRUE(cj::from_text<OfferingRequest>(R"({"open":true})")->open);
  for (std::string_view in : {R"({"open":true} {"open":false})", R"({"open":true}])"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(cj::from_text<OfferingRequest>(in));
  }
}

TEST(MeshSettings, PairingStates) {
  const std::vector<std::pair<PairingState, std::string>> names = {{PairingState::Waiting, "waiting"},
                                                                   {PairingState::Confirmed, "confirmed"},
                                                                   {PairingState::Refused, "refused"},
                                                                   {PairingState::Expired, "expired"}};
  for (const auto& [state, name] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(cj::to_text(state), "\"" + name + "\"");
    EXPECT_EQ(*cj::from_text<PairingState>("\"" + name + "\""), state);
  }
  EXPECT_EQ(read_outcome<PairingState>(R"("Waiting")"),
            "unknown variant `Waiting`, expected one of `waiting`, `confirmed`, `refused`, `expired`");
}

}  // namespace mesh_settings_test
