// The JSON forms of the feeds clients follow: arrivals and their pages,
// watcher events, row changes and change feeds, alone and inside answers,
// read from text and from a parsed value alike.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/list_search.hpp"
#include "orvel_api/read_testing.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_api::list {
namespace {

namespace cj = orvel_core::json;

using testing::expect_refusals;
using testing::expect_round_trips;
using testing::Refusal;

Arrival arrival(std::int64_t seq, std::optional<std::string> address) {
  return Arrival{seq, Key("a1", "c1"), "m1", "Ann", std::move(address), "Lunch", "Noon?", 1700, 1600};
}

const std::string kArrival =
    R"({"seq":3,"key":{"account":"a1","id":"c1"},"message":"m1","from":"Ann","address":null,)"
    R"("subject":"Lunch","preview":"Noon?","arrived_ms":1700,"date_ms":1600})";

TEST(ListFeeds, ArrivalsAreWrittenWithEveryMember) {
  EXPECT_EQ(cj::to_text(arrival(3, std::nullopt)), kArrival);
  EXPECT_EQ(cj::to_text(ArrivalPage{}), R"({"items":[],"last":0})");
  auto answer = answer::to_text(answer::Answer(answer::Answer::Arrivals{ArrivalPage{{}, 9}}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, R"({"Arrivals":{"items":[],"last":9}})");
  expect_round_trips(ArrivalPage{});
  expect_round_trips(ArrivalPage{{arrival(3, std::nullopt), arrival(8, "ann@example.com")}, 12});
}

TEST(ListFeeds, ArrivalReading) {
  const std::string key = R"({"account":"a1","id":"c1"})";
  const std::string rest = R"("message":"m1","from":"Ann","subject":"S","preview":"P","arrived_ms":1,"date_ms":2)";
  expect_refusals<Arrival>({
      {"every member", kArrival, ""},
      {"without address", R"({"seq":1,"key":)" + key + "," + rest + "}", ""},
      {"members in any order", R"({"date_ms":2,"seq":1,)" + rest.substr(0, 14) + R"(,"key":)" + key +
                                   R"(,"from":"Ann","subject":"S","preview":"P","arrived_ms":1})",
       ""},
      {"an unknown member holding an object",
       R"({"x":{"y":[1,{"z":null}]},"seq":1,"key":)" + key + "," + rest + "}", ""},
      {"without seq", R"({"key":)" + key + "," + rest + "}", "missing field `seq`"},
      {"the first missing member is named", R"({"seq":1,"preview":"P"})", "missing field `key`"},
      {"seq twice", R"({"seq":1,"seq":2,"key":)" + key + "," + rest + "}", "duplicate field `seq`", false},
      {"array of nine", R"([1,)" + key + R"(,"m1","Ann",null,"S","P",1,2])", ""},
      {"array of eight", R"([1,)" + key + R"(,"m1","Ann",null,"S","P",1])", "struct Arrival with 9 elements"},
      {"array of ten", R"([1,)" + key + R"(,"m1","Ann",null,"S","P",1,2,3])", "*"},
      {"a string", R"("m1")", "struct Arrival"},
      {"seq as text", R"({"seq":"1","key":)" + key + "," + rest + "}", "invalid type"},
      {"seq past 64 bits", R"({"seq":9223372036854775808,"key":)" + key + "," + rest + "}", "*"},
      {"address as a number", R"({"seq":1,"address":5,"key":)" + key + "," + rest + "}", "invalid type"},
  });
  auto read = cj::from_text<Arrival>(R"({"seq":1,"key":)" + key + "," + rest + "}");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->address, std::nullopt);
}

TEST(ListFeeds, ArrivalPageReading) {
  expect_refusals<ArrivalPage>({
      {"empty", R"({"items":[],"last":0})", ""},
      {"array of two", R"([[],4])", ""},
      {"array of one", R"([[]])", "struct ArrivalPage with 2 elements"},
      {"without items", R"({"last":4})", "missing field `items`"},
      {"without last", R"({"items":[]})", "missing field `last`"},
      {"a bad arrival", R"({"items":[{"seq":1}],"last":1})", "missing field `key`"},
      {"a number", "4", "struct ArrivalPage"},
  });
  // The answer's variant needs its page.
  auto bare = answer::answer_from_text(R"("Arrivals")");
  ASSERT_FALSE(bare);
  EXPECT_NE(bare.error().text().find("newtype variant"), std::string::npos) << bare.error().text();
}

const std::string kEvent =
    R"({"seq":5,"type":"message.new","account":"a1","at_ms":10,"message_id":"m1",)"
    R"("conversation_id":"c1","operation":null,"detail":null})";

TEST(ListFeeds, WatchEventReading) {
  EXPECT_EQ(cj::to_text(WatchEvent{5, "message.new", "a1", 10, "m1", "c1", std::nullopt, std::nullopt}), kEvent);
  expect_round_trips(WatchEvent{7, "send.failed", "a1", 10, std::nullopt, std::nullopt, 3, "refused"});
  expect_refusals<WatchEvent>({
      {"every member", kEvent, ""},
      {"only the four required", R"({"seq":1,"type":"x","account":"a","at_ms":2})", ""},
      {"without at_ms", R"({"seq":1,"type":"x","account":"a"})", "missing field `at_ms`"},
      {"an extra key", R"({"seq":1,"type":"x","account":"a","at_ms":2,"more":[1]})", ""},
      {"seq twice", R"({"seq":1,"seq":1,"type":"x","account":"a","at_ms":2})", "duplicate field `seq`", false},
      {"an unknown type reads", R"({"seq":1,"type":"other","account":"a","at_ms":2})", ""},
      {"array of eight", R"([1,"x","a",2,null,null,null,null])", ""},
      {"array of seven", R"([1,"x","a",2,null,null,null])", "struct WatchEvent with 8 elements"},
      {"array of nine", R"([1,"x","a",2,null,null,null,null,1])", "*"},
      {"operation as text", R"({"seq":1,"type":"x","account":"a","at_ms":2,"operation":"3"})", "invalid type"},
      {"a boolean", "true", "struct WatchEvent"},
  });
  auto four = cj::from_text<WatchEvent>(R"({"seq":1,"type":"x","account":"a","at_ms":2})");
  ASSERT_TRUE(four);
  EXPECT_EQ(*four, (WatchEvent{1, "x", "a", 2, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(ListFeeds, RowChangesAndFeeds) {
  const RowChange left{Key("a1", "c1"), RowChangeKind::Left, std::nullopt, 40};
  EXPECT_EQ(cj::to_text(left),
            R"({"key":{"account":"a1","id":"c1"},"kind":"Left","date_ms":null,"old_date_ms":40})");
  expect_round_trips(ChangeFeed{{}, 8, {left, {Key("a1", "c2"), RowChangeKind::Moved, 50, 40}}});

  expect_refusals<RowChangeKind>({
      {"a name", R"("Moved")", ""},
      {"lower case", R"("appeared")", "unknown variant `appeared`"},
      {"unit in an object", R"({"Left":null})", ""},
      {"a value in the object", R"({"Left":1})", "*"},
      {"a number", "1", "*"},
  });
  auto listed = cj::from_text<RowChangeKind>(R"("left")");
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().text().find("`Appeared`, `Left`, `Moved`, `Changed`"), std::string::npos)
      << listed.error().text();

  const std::string key = R"({"account":"a1","id":"c1"})";
  expect_refusals<RowChange>({
      {"without dates", R"({"key":)" + key + R"(,"kind":"Appeared"})", ""},
      {"without kind", R"({"key":)" + key + "}", "missing field `kind`"},
      {"array of four", "[" + key + R"(,"Changed",1,1])", ""},
      {"array of three", "[" + key + R"(,"Changed",1])", "struct RowChange with 4 elements"},
      {"a string", R"("c1")", "struct RowChange"},
  });
  auto dated = cj::from_text<RowChange>(R"({"key":)" + key + R"(,"kind":"Appeared","old_date_ms":3})");
  ASSERT_TRUE(dated);
  EXPECT_EQ(dated->date_ms, std::nullopt);

  expect_refusals<ChangeFeed>({
      {"empty", R"({"rows":[],"revision":0,"changes":[]})", ""},
      {"negative revision", R"({"rows":[],"revision":-1,"changes":[]})", "-1"},
      {"without rows", R"({"revision":1,"changes":[]})", "missing field `rows`"},
      {"array of three", R"([[],1,[]])", ""},
      {"array of two", R"([[],1])", "struct ChangeFeed with 3 elements"},
      {"a number", "1", "struct ChangeFeed"},
  });
}

TEST(ListFeeds, FeedAnswers) {
  using answer::Answer;
  struct Case {
    std::string_view name;
    Answer answer;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"no events", Answer::WatchEvents{{}, 0, false}, R"({"WatchEvents":{"events":[],"cursor":0,"has_more":false}})"},
      {"an empty feed", Answer::Changes{ChangeFeed{{}, 7, {}}}, R"({"Changes":{"rows":[],"revision":7,"changes":[]}})"},
      {"no feed", Answer::Changes{std::nullopt}, R"({"Changes":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = answer::to_text(c.answer);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
    auto back = answer::answer_from_text(*text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.answer);
  }
  auto bare = answer::answer_from_text(R"("Changes")");
  ASSERT_FALSE(bare);
  EXPECT_NE(bare.error().text().find("newtype variant"), std::string::npos) << bare.error().text();
  auto partial = answer::answer_from_text(R"({"WatchEvents":{"events":[],"cursor":0}})");
  ASSERT_FALSE(partial);
  EXPECT_NE(partial.error().text().find("has_more"), std::string::npos) << partial.error().text();
}

}  // namespace
}  // namespace orvel_api::list
