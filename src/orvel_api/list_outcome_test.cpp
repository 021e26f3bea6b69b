// Triage facts, action and bulk outcomes and refused search words read from
// JSON text, bytes and parsed values, and written back.

#include "orvel_api/list_outcome.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_api/read_testing.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_api::list {
namespace list_outcome_test {

namespace cj = orvel_core::json;
using orvel_api::testing::expect_refusals;
using orvel_api::testing::expect_round_trips;
using orvel_api::testing::Refusal;
using orvel_domain::statics::keep;

constexpr std::string_view kCounts =
    R"({"done":1,"changed_elsewhere":2,"refused":3,"gone":4,"pending":5})";

const ActionSummary kSummary{6, 7, 8, 9, 10, ConversationCounts{1, 2, 3, 4, 5}};

std::string summary_json() {
  return R"({"done":6,"changed_elsewhere":7,"refused":8,"gone":9,"pending":10,"conversations":)" +
         std::string(kCounts) + "}";
}

TEST(ListOutcome, RecordsAreWrittenWithEveryMemberInOrder) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"triage", cj::to_text(ConversationTriage{Key("a1", "t9"), false, false, true, true}),
       R"({"key":{"account":"a1","id":"t9"},"last_sender_is_me":false,"awaiting_my_reply":false,)"
       R"("is_automated":true,"has_unsubscribe":true})"},
      {"counts of zero", cj::to_text(ConversationCounts{}),
       R"({"done":0,"changed_elsewhere":0,"refused":0,"gone":0,"pending":0})"},
      {"summary", cj::to_text(kSummary), summary_json()},
      {"bulk part", cj::to_text(BulkPart{"acct", -5, 3, kSummary}),
       R"({"account":"acct","op":-5,"conversations":3,"summary":)" + summary_json() + "}"},
      {"rejected", cj::to_text(Rejected{"OR", keep("orNeedsText")}),
       R"({"token":"OR","reason":"orNeedsText"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  expect_round_trips(ConversationTriage{Key("a1", ""), true, false, false, false});
  expect_round_trips(kSummary);
  expect_round_trips(BulkPart{"acct", INT64_MIN, 0, kSummary});
  expect_round_trips(Rejected{"age:x", keep("badAge")});
}

TEST(ListOutcome, ObjectAndArrayFormsReadAlike) {
  const ConversationTriage triage{Key("a1", "t9"), false, true, false, false};
  for (std::string_view in : {
           R"({"key":{"account":"a1","id":"t9"},"last_sender_is_me":false,"awaiting_my_reply":true,"is_automated":false,"has_unsubscribe":false})",
           R"({"has_unsubscribe":false,"is_automated":false,"x":[1,{}],"awaiting_my_reply":true,"last_sender_is_me":false,"key":["a1","t9"]})",
           R"([{"account":"a1","id":"t9"},false,true,false,false])",
       }) {
    SCOPED_TRACE(in);
    auto t = cj::from_text<ConversationTriage>(in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, triage);
  }
  auto s = cj::from_text<ActionSummary>(R"([6,7,8,9,10,[1,2,3,4,5]])");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s, kSummary);
  auto b = cj::from_text<BulkPart>(R"({"op":-5,"summary":)" + summary_json() +
                                   R"(,"conversations":3,"account":"acct"})");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(*b, (BulkPart{"acct", -5, 3, kSummary}));
  auto parts = cj::from_text<std::vector<BulkPart>>(R"([["acct",1,0,)" + summary_json() + "]]");
  ASSERT_TRUE(parts) << parts.error().text();
  EXPECT_EQ(*parts, (std::vector<BulkPart>{{"acct", 1, 0, kSummary}}));
}

TEST(ListOutcome, TriageRefusals) {
  expect_refusals<ConversationTriage>({
      {"no has_unsubscribe",
       R"({"key":{"account":"a","id":"t"},"last_sender_is_me":false,"awaiting_my_reply":false,"is_automated":false})",
       "has_unsubscribe"},
      {"a null flag",
       R"({"key":{"account":"a","id":"t"},"last_sender_is_me":false,"awaiting_my_reply":false,"is_automated":null,"has_unsubscribe":false})",
       "invalid type"},
      {"a key without id",
       R"({"key":{"account":"a"},"last_sender_is_me":false,"awaiting_my_reply":false,"is_automated":false,"has_unsubscribe":false})",
       "id"},
      {"a flag given twice",
       R"({"key":{"account":"a","id":"t"},"last_sender_is_me":false,"last_sender_is_me":true,"awaiting_my_reply":false,"is_automated":false,"has_unsubscribe":false})",
       "last_sender_is_me", false},
      {"an array too short", R"([{"account":"a","id":"t"},false,false,false])", "invalid length"},
      {"an array too long", R"([{"account":"a","id":"t"},false,false,false,false,true])", "*"},
      {"a string", R"("triage")", "ConversationTriage"},
      {"member names keep their case",
       R"({"Key":{"account":"a","id":"t"},"last_sender_is_me":false,"awaiting_my_reply":false,"is_automated":false,"has_unsubscribe":false})",
       "key"},
  });
}

TEST(ListOutcome, SummaryAndBulkRefusals) {
  const std::string counts_without_pending =
      R"({"done":1,"changed_elsewhere":2,"refused":3,"gone":4})";
  expect_refusals<ActionSummary>({
      {"no conversations", R"({"done":6,"changed_elsewhere":7,"refused":8,"gone":9,"pending":10})",
       "conversations"},
      {"conversations without pending",
       R"({"done":6,"changed_elsewhere":7,"refused":8,"gone":9,"pending":10,"conversations":)" +
           counts_without_pending + "}",
       "pending"},
      {"a negative count",
       R"({"done":-1,"changed_elsewhere":7,"refused":8,"gone":9,"pending":10,"conversations":)" +
           std::string(kCounts) + "}",
       "-1"},
      {"a count as text",
       R"({"done":"6","changed_elsewhere":7,"refused":8,"gone":9,"pending":10,"conversations":)" +
           std::string(kCounts) + "}",
       "invalid type"},
      {"a number", "6", "ActionSummary"},
  });
  const std::string rest = R"(,"conversations":3,"summary":)" + summary_json() + "}";
  expect_refusals<BulkPart>({
      {"the smallest op", R"({"account":"a","op":-9223372036854775808)" + rest, ""},
      {"op past the signed range", R"({"account":"a","op":9223372036854775808)" + rest, "*"},
      {"no summary", R"({"account":"a","op":1,"conversations":3})", "summary"},
      {"an account as a number", R"({"account":1,"op":1)" + rest, "invalid type"},
  });
  expect_refusals<std::vector<BulkPart>>({
      {"a list must be an array", R"({"account":"a","op":1)" + rest, "*"},
      {"the first bad element fails the list",
       R"([{"account":"a","op":1)" + rest + R"(,{"account":"a"}])", "op"},
  });
}

TEST(ListOutcome, RejectedReasonsAreKeptCut) {
  expect_refusals<Rejected>({
      {"no reason", R"({"token":"OR"})", "reason"},
      {"a reason as a number", R"({"token":"OR","reason":1})", "invalid type"},
      {"the array form", R"(["OR","orNeedsText"])", ""},
  });
  // 127 ASCII bytes and a two-byte letter: the cut at 128 falls inside it.
  const std::string reason = std::string(127, 'r') + "\xc3\xa9" + std::string(71, 'r');
  auto r = cj::from_text<Rejected>(R"({"token":"is:x","reason":")" + reason + "\"}");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->reason.view(), std::string(127, 'r'));
  EXPECT_EQ(r->token, "is:x");
}

}  // namespace list_outcome_test
}  // namespace orvel_api::list
