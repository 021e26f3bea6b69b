#include "orvel_source/writes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_source {
namespace {

namespace json = orvel_core::json;

TEST(ActionJson, EveryKindInOrder) {
  struct Case {
    Action value;
    std::string text;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {Action::Read{true}, R"({"Read":true})", "Read(true)"},
      {Action::Star{false}, R"({"Star":false})", "Star(false)"},
      {Action::AddLabel{"acct:l1"}, R"({"AddLabel":"acct:l1"})", R"(AddLabel("acct:l1"))"},
      {Action::RemoveLabel{"acct:l1"}, R"({"RemoveLabel":"acct:l1"})", R"(RemoveLabel("acct:l1"))"},
      {Action::Move{"acct:inbox", "acct:trash"},
       R"({"Move":{"from":"acct:inbox","to":"acct:trash"}})",
       R"(Move { from: "acct:inbox", to: "acct:trash" })"},
      {Action::Archive{}, R"("Archive")", "Archive"},
      {Action::Restore{}, R"("Restore")", "Restore"},
      {Action::Trash{}, R"("Trash")", "Trash"},
  };
  ASSERT_EQ(cases.size(), std::variant_size_v<Action::Variant>);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value.v.index(), i);
    EXPECT_EQ(json::to_text(c.value), c.text);
    EXPECT_EQ(json::debug_text(c.value), c.debug);
    EXPECT_EQ(*json::from_text<Action>(c.text), c.value);
    EXPECT_EQ(*json::from_value<Action>(json::to_value(c.value)), c.value);
  }
  // A unit kind also reads from its one-member object.
  EXPECT_EQ(*json::from_text<Action>(R"({"Archive":null})"), Action(Action::Archive{}));
}

TEST(BoundOperationJson, Form) {
  const BoundOperation op{"-12",
                          {{"acct:e1", std::nullopt}, {"acct:e2", "h2"}},
                          {{"acct:e1", "acct:inbox", true, false}},
                          Action::Archive{}};
  const std::string text =
      R"({"id":"-12","targets":[{"id":"acct:e1","hint":null},{"id":"acct:e2","hint":"h2"}],)"
      R"("changes":[{"entry":"acct:e1","box":"acct:inbox","prior":true,"desired":false}],"action":"Archive"})";
  EXPECT_EQ(json::to_text(op), text);
  EXPECT_EQ(*json::from_text<BoundOperation>(text), op);
  EXPECT_EQ(*json::from_value<BoundOperation>(json::to_value(op)), op);
  EXPECT_EQ(json::debug_text(op.targets[0]), R"(Target { id: "acct:e1", hint: None })");
}

TEST(OutcomeJson, SevenValuesInOrder) {
  const std::vector<std::string> names = {"Applied",  "Satisfied", "Conflict",         "Gone",
                                          "Rejected", "Uncertain", "CopiedUnconfirmed"};
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const auto outcome = static_cast<Outcome>(i);
    EXPECT_EQ(json::to_text(outcome), "\"" + names[i] + "\"");
    EXPECT_EQ(json::debug_text(outcome), names[i]);
    EXPECT_EQ(*json::from_text<Outcome>("\"" + names[i] + "\""), outcome);
  }
  const ApplyReport report = {{"acct:e1", std::nullopt, Outcome::Applied},
                              {"acct:e2", "acct:e9", Outcome::CopiedUnconfirmed}};
  EXPECT_EQ(json::to_text(report),
            R"([{"id":"acct:e1","replacement":null,"outcome":"Applied"},)"
            R"({"id":"acct:e2","replacement":"acct:e9","outcome":"CopiedUnconfirmed"}])");
  EXPECT_EQ(*json::from_text<ApplyReport>(json::to_text(report)), report);
}

TEST(MoveFateJson, Forms) {
  struct Case {
    MoveFate value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {MoveFate::Unmoved{}, R"("Unmoved")"},
      {MoveFate::Moved{"acct:Archive:3:8"}, R"({"Moved":"acct:Archive:3:8"})"},
      {MoveFate::Undetermined{}, R"("Undetermined")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::to_text(c.value), c.text);
    EXPECT_EQ(*json::from_text<MoveFate>(c.text), c.value);
  }
  const ProbeRequest probe{{{"acct:e1", std::nullopt}}, std::nullopt};
  EXPECT_EQ(json::to_text(probe), R"({"targets":[{"id":"acct:e1","hint":null}],"options":null})");
}

}  // namespace
}  // namespace orvel_source
