// The rules book's listing: bodies saved with their saving time, read back
// in the order they were first saved, damaged bodies left out but kept.

#include <gtest/gtest.h>

#include "orvel_api/rules.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_store/pages_testing.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/triage/rules.hpp"

namespace orvel_store::rules_listing_test {
namespace {

using orvel_api::rules::Action;
using orvel_api::rules::Condition;
using orvel_api::rules::Rule;
using testing::kNow;
using testing::Pages;

Rule rule(std::string id) {
  return {std::move(id), "When a list mail arrives, archive it", {Condition::List{}}, {Action::Done{}},
          std::nullopt, true, 1, 5};
}

std::vector<std::string> ids(Pages& p) {
  auto listed = p.s.rules_book().rules();
  EXPECT_TRUE(listed) << listed.error().message();
  std::vector<std::string> out;
  if (listed)
    for (const auto& r : *listed) out.push_back(r.id);
  return out;
}

TEST(RulesListing, SavedWithTheSavingTimeInFirstSavedOrder) {
  Pages p;
  ASSERT_TRUE(p.s.schema_steps().init_autopilot());
  ASSERT_TRUE(p.s.rules_book().put_rule(rule("b"), "here", kNow));
  ASSERT_TRUE(p.s.rules_book().put_rule(rule("c"), "here", kNow + 1));
  ASSERT_TRUE(p.s.rules_book().put_rule(rule("a"), "here", kNow + 1));
  // Saving again keeps a rule's place.
  Rule again = rule("b");
  again.revision = 2;
  ASSERT_TRUE(p.s.rules_book().put_rule(again, "here", kNow + 9));
  EXPECT_EQ(ids(p), (std::vector<std::string>{"b", "a", "c"}));
  auto listed = p.s.rules_book().rules();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->front().changed_ms, kNow + 9);
  EXPECT_EQ(listed->back().changed_ms, kNow + 1);
  Rule stored = again;
  stored.changed_ms = kNow + 9;
  EXPECT_EQ(p.text("SELECT body FROM autopilot_rule WHERE id='b'"), orvel_core::json::to_text(stored));
}

TEST(RulesListing, ADamagedBodyIsLeftOutAndKept) {
  Pages p;
  ASSERT_TRUE(p.s.schema_steps().init_autopilot());
  for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE(p.s.rules_book().put_rule(rule(id), "here", kNow));
  p.run("UPDATE autopilot_rule SET body=json_remove(body,'$.on') WHERE id='a'");
  p.run("UPDATE autopilot_rule SET body=body||' x' WHERE id='b'");
  p.run("UPDATE autopilot_rule SET body=json_set(body,'$.account',NULL,'$.later',json('[1]')) WHERE id='c'");
  EXPECT_EQ(ids(p), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(p.count("SELECT count(*) FROM autopilot_rule"), 4);
}

}  // namespace
}  // namespace orvel_store::rules_listing_test
