#include "orvel_engine/mesh/peers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_engine::mesh {
namespace peers_test {

TEST(PeerError, DebugTexts) {
  struct Case {
    PeerError error;
    std::string text;
  };
  std::vector<Case> cases = {
      {PeerError::Unreachable{}, "Unreachable"},
      {PeerError::Refused{}, "Refused"},
      {PeerError::NotLead{"s_0011223344556677", 9}, R"(NotLead { lead: "s_0011223344556677", term: 9 })"},
      {PeerError::Behind{}, "Behind"},
      {PeerError::Invalid{}, "Invalid"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(cases[i].error.v.index(), i);  // discriminant order
    EXPECT_EQ(orvel_core::json::debug_text(cases[i].error), cases[i].text);
  }
}

}  // namespace peers_test
}  // namespace orvel_engine::mesh
