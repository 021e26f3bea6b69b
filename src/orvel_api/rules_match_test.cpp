#include <gtest/gtest.h>

#include "orvel_api/rules_match.hpp"
#include "orvel_core/time.hpp"

namespace orvel_api::rules_match_test {
namespace {

using namespace orvel_api::rules;

TEST(RuleMatching, ConditionsHoldAsTheyRead) {
  Facts mail;
  mail.name = "Monthly BILLING";
  mail.address = "news@Shop.example";
  mail.subject = "Reports due";
  mail.kind = from_bundle("Receipts");
  struct Case {
    const char* name;
    std::vector<Condition> when;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"no condition matches nothing", {}, false},
      {"a leading at sign is dropped", {Condition::From{"@shop"}}, true},
      {"the sender's name", {Condition::From{"billing"}}, true},
      {"no word boundaries", {Condition::Subject{"report"}}, true},
      {"no recipients", {Condition::To{"me"}}, false},
      {"words in the subject alone", {Condition::Words{"due"}}, true},
      {"only at signs", {Condition::From{" @@ "}}, false},
      {"the kind", {Condition::Kind{MailKind::Receipt}}, true},
      {"contradicting kinds", {Condition::Kind{MailKind::Receipt}, Condition::Kind{MailKind::Promotion}}, false},
      {"not a list", {Condition::List{}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matches(c.when, mail), c.holds);
  }
  EXPECT_EQ(from_bundle("receipts"), MailKind::Person);
  EXPECT_EQ(from_bundle("Anything"), MailKind::Person);
}

TEST(RuleMatching, Problems) {
  const auto clock = orvel_core::time::LocalClock::now();
  const Rule good{"r", "", {Condition::List{}}, {Action::Done{}}, std::nullopt, true, 0, 0};
  struct Case {
    const char* name;
    std::vector<Condition> when;
    std::vector<Action> then;
    std::optional<std::uint8_t> problem;
  };
  const std::vector<Case> cases = {
      {"fine", good.when, good.then, std::nullopt},
      {"no condition", {}, good.then, 0},
      {"no action", good.when, {}, 1},
      {"an empty label", good.when, {Action::Label{" "}}, 2},
      {"an empty subject", {Condition::Subject{""}}, good.then, 2},
      {"a time that does not read", good.when, {Action::Remind{"whenever it suits"}}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rule r = good;
    r.when = c.when;
    r.then = c.then;
    EXPECT_EQ(problem(r, clock), c.problem);
  }
}

}  // namespace
}  // namespace orvel_api::rules_match_test
