#include "orvel_api/profile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_api::profile {
namespace {

namespace cj = orvel_core::json;

TEST(Profile, RepairStepsHaveThreeShapes) {
  mail::Repair report;
  report.at_ms = 5;
  report.kind = "rebuilt";
  report.tables = {{"messages", "derived", 40}};
  report.kept = "store.db.damaged";
  report.resync = true;
  struct Case {
    std::string name;
    RepairProgress step;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"running", RepairProgress::Repairing{}, R"("Repairing")"},
      {"refused", RepairProgress::Refused{"sqlite"}, R"({"Refused":{"kind":"sqlite"}})"},
      {"repaired", RepairProgress::Repaired{report},
       R"({"Repaired":{"at_ms":5,"kind":"rebuilt","tables":[["messages","derived",40]],"kept":"store.db.damaged","resync":true,"precious_lost":false}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cj::to_text(c.step), c.want);
  }
}

}  // namespace
}  // namespace orvel_api::profile
