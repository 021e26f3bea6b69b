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

TEST(RuleMatching, RecipientsBodiesAndFlags) {
  Facts mail;
  mail.address = "ann@home.example";
  mail.recipients = {"team@work.example", "Boss@Work.Example"};
  mail.text = "Your refund is on its way";
  mail.list = true;
  mail.attachment = true;
  mail.kind = from_bundle("Newsletters");
  struct Case {
    const char* name;
    std::vector<Condition> when;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"any one recipient", {Condition::To{"boss@work"}}, true},
      {"no recipient holds it", {Condition::To{"someone@else"}}, false},
      {"words in the body alone", {Condition::Words{"REFUND"}}, true},
      {"words in neither", {Condition::Words{"invoice"}}, false},
      {"an empty value", {Condition::Words{""}}, false},
      {"a value of white space", {Condition::Subject{" \t\u00a0"}}, false},
      {"an empty subject holds no text", {Condition::Subject{"a"}}, false},
      {"the sender inside the address", {Condition::From{" @Home "}}, true},
      {"every condition", {Condition::List{}, Condition::Attachment{}, Condition::Kind{MailKind::Newsletter}}, true},
      {"the first that fails ends it", {Condition::List{}, Condition::Kind{MailKind::Person}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matches(c.when, mail), c.holds);
  }
  Facts nobody;
  EXPECT_FALSE(matches({Condition::To{"a"}}, nobody));
  EXPECT_FALSE(matches({Condition::From{"a"}}, nobody));
  EXPECT_TRUE(matches({Condition::Kind{MailKind::Person}}, nobody));
  EXPECT_TRUE(has("Stra\u00dfe CAF\u00c9", "caf\u00e9"));
  EXPECT_TRUE(has("\u0130stanbul", "i\u0307stanbul"));
  EXPECT_TRUE(has("\u0130STANBUL", "\u0130stanbul"));
  EXPECT_TRUE(has("x\xC3" "A\xFF\xC3\x89T\xC3\x89", "\xC3" "a\xFF\xC3\xA9t\xC3\xA9"));
  struct Bundle {
    const char* name;
    MailKind kind;
  };
  for (const auto& b : std::vector<Bundle>{{"Receipts", MailKind::Receipt},
                                           {"Deliveries", MailKind::Delivery},
                                           {"Newsletters", MailKind::Newsletter},
                                           {"Notifications", MailKind::Notification},
                                           {"Promotions", MailKind::Promotion},
                                           {"Social", MailKind::Social},
                                           {"People", MailKind::Person},
                                           {"", MailKind::Person},
                                           {"Newsletters ", MailKind::Person}}) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(from_bundle(b.name), b.kind);
  }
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
      {"a later time that does not read", good.when, {Action::Remind{"tomorrow"}, Action::Remind{"whenever"}}, 3},
      {"a readable time", good.when, {Action::Remind{"tomorrow"}}, std::nullopt},
      {"nothing at all", {}, {}, 0},
      {"a label of three spaces", good.when, {Action::Label{"   "}}, 2},
      {"a blank before an unreadable time", good.when, {Action::Remind{"whenever"}, Action::Label{""}}, 2},
      {"an empty sender", {Condition::From{"\t"}}, good.then, 2},
      {"an empty recipient", {Condition::To{""}}, good.then, 2},
      {"empty words", {Condition::Words{" "}}, good.then, 2},
      {"an empty reminder", good.when, {Action::Remind{" "}}, 2},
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
