// Action targets read from JSON text, bytes and parsed values.

#include "orvel_api/list_target.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_api::list {
namespace {

namespace cj = orvel_core::json;
using orvel_domain::statics::keep;

std::string outcome(const cj::ReadResult<Target>& r) { return r ? "(read)" : r.error().text(); }

cj::ReadResult<Target> from_parsed(std::string_view in) {
  auto v = cj::parse(in);
  if (!v) return orvel_core::Err(v.error());
  return cj::from_value<Target>(*v);
}

TEST(ListTarget, ReadsAThreadOrAStack) {
  struct Case {
    std::string_view in;
    Target want;
  };
  const std::vector<Case> cases = {
      {R"({"Thread":{"account":"a1","id":"t9"}})", Target::Thread{Key("a1", "t9")}},
      {R"({"Thread":{"id":"t9","account":"a1","x":1}})", Target::Thread{Key("a1", "t9")}},
      {R"({"Stack":"news"})", Target::Stack{keep("news")}},
      {R"({"Stack":""})", Target::Stack{keep("")}},
      {" { \"Stack\" : \"news\" } ", Target::Stack{keep("news")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = cj::from_text<Target>(c.in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.want);
    auto b = cj::from_bytes<Target>(c.in);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*b, c.want);
    auto v = from_parsed(c.in);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, c.want);
  }
}

TEST(ListTarget, AStackIdIsKeptCutToItsLimit) {
  const std::string id(200, 's');
  auto t = cj::from_text<Target>("{\"Stack\":\"" + id + "\"}");
  ASSERT_TRUE(t) << t.error().text();
  const auto& stack = std::get<Target::Stack>(t->v).value;
  EXPECT_EQ(stack.view(), std::string(128, 's'));
  auto again = cj::from_text<Target>(R"({"Stack":"news"})");
  ASSERT_TRUE(again);
  // The same text read twice is the same kept copy.
  EXPECT_EQ(std::get<Target::Stack>(again->v).value.data(), keep("news").data());
}

TEST(ListTarget, Refusals) {
  struct Case {
    std::string_view in;
    std::string_view text;   // with its position
    std::string_view value;  // empty: as from text, without the position
  };
  const std::vector<Case> cases = {
      {R"("Thread")", "invalid type: unit variant, expected newtype variant at line 1 column 8", ""},
      {R"("Stack")", "invalid type: unit variant, expected newtype variant at line 1 column 7", ""},
      {R"({"Folder":"x"})", "unknown variant `Folder`, expected `Thread` or `Stack` at line 1 column 9", ""},
      {R"("thread")", "unknown variant `thread`, expected `Thread` or `Stack` at line 1 column 8", ""},
      {R"({"Stack":"news","Thread":{"account":"a1","id":"t9"}})", "expected value at line 1 column 15",
       "invalid value: map, expected map with a single key"},
      {R"({"Stack":"news")", "EOF while parsing an object at line 1 column 15", "-"},
      {R"({})", "expected value at line 1 column 2", "invalid value: map, expected map with a single key"},
      {R"({"Stack":5})", "invalid type: integer `5`, expected a string at line 1 column 10", ""},
      {R"({"Thread":{"account":"a1"}})", "missing field `id` at line 1 column 26", ""},
      {R"({"Thread":"t9"})", "invalid type: string \"t9\", expected struct Key at line 1 column 14", ""},
      {R"(7)", "expected value at line 1 column 1", "invalid type: integer `7`, expected string or map"},
      {R"([])", "expected value at line 1 column 1", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(outcome(cj::from_text<Target>(c.in)), c.text);
    EXPECT_EQ(outcome(cj::from_bytes<Target>(c.in)), c.text);
    if (c.value == "-") continue;  // not a document
    std::string want(c.value.empty() ? c.text.substr(0, c.text.rfind(" at line ")) : c.value);
    EXPECT_EQ(outcome(from_parsed(c.in)), want);
  }
}

}  // namespace
}  // namespace orvel_api::list
