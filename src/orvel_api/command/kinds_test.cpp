#include "orvel_api/command/kinds.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_api/command/command.hpp"

namespace orvel_api::command {
namespace kinds_test {

const KindRow* row_named(std::string_view name) {
  for (const KindRow& r : kinds)
    if (r.name == name) return &r;
  return nullptr;
}

// Counts that the kind set fixes: the kinds a query thread answers and the
// kinds only the person's own app may ask for.
TEST(CommandKindRows, TheTableCountsTheKindSet) {
  std::size_t queries = 0, always_local = 0, local_by_payload = 0;
  for (const KindRow& r : kinds) {
    queries += query_kind(r) ? 1 : 0;
    always_local += r.local == Local::Always ? 1 : 0;
    local_by_payload += r.local == Local::ByPayload ? 1 : 0;
  }
  EXPECT_EQ(queries, 29u);
  EXPECT_EQ(always_local, 13u);
  EXPECT_EQ(local_by_payload, 4u);
}

TEST(CommandKindRows, RowsOfSomeKinds) {
  struct Case {
    std::string_view name;
    Lane lane;
    Turn turn;
    Local local;
  };
  const Case cases[] = {
      {"Reader", Lane::UserFacing, Turn::Stays, Local::Never},
      {"View", Lane::UserFacing, Turn::Passive, Local::Never},
      {"Search", Lane::Background, Turn::Stays, Local::Never},
      {"NewMail", Lane::Background, Turn::ArrivalsHeld, Local::Never},
      {"FollowUps", Lane::Background, Turn::FollowUpsPresent, Local::Never},
      {"Know", Lane::Background, Turn::WriteQuestion, Local::Never},
      {"Sync", Lane::Owner, Turn::Stays, Local::Never},
      {"ExportMessages", Lane::Owner, Turn::Stays, Local::Always},
      {"Add", Lane::Owner, Turn::Stays, Local::ByPayload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const KindRow* r = row_named(c.name);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->lane, c.lane);
    EXPECT_EQ(r->turn, c.turn);
    EXPECT_EQ(r->local, c.local);
  }
}

// Every kind with an empty payload: its row decides what the rules say.
TEST(CommandKindRows, RulesFollowEveryRow) {
  for (std::size_t i = 0; i < kind_count; ++i) {
    const KindRow& r = kinds[i];
    SCOPED_TRACE(std::string(r.name));
    const Command c = kind_default(i);
    EXPECT_EQ(&row_of(c), &r);
    if (r.local != Local::ByPayload) {
      EXPECT_EQ(local_only(c), r.local == Local::Always);
    }
    // An empty payload is not passive, feeds no notification and asks a
    // question; only the follow-up flag turns such a command.
    EXPECT_EQ(payload_turns(c), r.turn == Turn::FollowUpsPresent);
    EXPECT_EQ(query_answers(c), query_kind(r));
  }
}

TEST(CommandKindRows, PayloadsThatTurnTheirKind) {
  using Q = know::Know;
  list::ViewQuery passive_view;
  passive_view.passive = true;
  StackPreview passive_stack;
  passive_stack.view.passive = true;
  ReaderWithBodies passive_reader;
  passive_reader.passive = true;
  RichBody passive_body;
  passive_body.passive = true;
  NewMail notifying;
  notifying.for_notification = true;
  struct Case {
    std::string name;
    Command command;
    bool turns;
    bool query;
  };
  std::vector<Case> cases;
  cases.push_back({"passive view", View{passive_view}, true, true});
  cases.push_back({"passive stack preview", passive_stack, true, true});
  cases.push_back({"passive reader with bodies", passive_reader, true, true});
  cases.push_back({"passive rich body", passive_body, true, true});
  cases.push_back({"new mail for a notification", notifying, true, true});
  cases.push_back({"briefing", Know{Q(Q::Morning{})}, false, true});
  cases.push_back({"question that writes", Know{Q(Q::Write{})}, true, false});
  cases.push_back({"interpretation", Know{Q(Q::Interpret{})}, true, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(payload_turns(c.command), c.turns);
    EXPECT_EQ(query_answers(c.command), c.query);
  }
}

}  // namespace kinds_test
}  // namespace orvel_api::command
