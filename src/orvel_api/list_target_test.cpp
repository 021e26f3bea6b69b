// Action targets read from JSON text, bytes and parsed values.

#include "orvel_api/list_target.hpp"
#include "orvel_api/list_page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_api::list {
namespace {

namespace cj = orvel_core::json;
using orvel_domain::statics::keep;

template <class T>
std::string outcome(const cj::ReadResult<T>& r) {
  return r ? "(read)" : r.error().text();
}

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

TEST(ListStack, StacksAndSectionsAreWrittenInOrderAndReadBack) {
  const Stack news{keep("newsletters"), keep("Newsletters"), {12, 3}, {"Ann", "Bob"}, 1700000000000, false};
  // A date before 1970 stays as it is.
  const Stack old{keep("receipts"), keep("Receipts"), {0, 0}, {}, -86400000, true};
  const Section important{keep("important"), keep("Important"), {5, 1}};
  struct Case {
    std::string_view label;
    std::string text;
    std::string written;
    std::string array;
  };
  const std::vector<Case> cases = {
      {"news",
       R"({"id":"newsletters","name":"Newsletters","count":{"total":12,"unread":3},"senders":["Ann","Bob"],"newest":1700000000000,"archivable":false})",
       cj::to_text(news), R"(["newsletters","Newsletters",[12,3],["Ann","Bob"],1700000000000,false])"},
      {"old",
       R"({"id":"receipts","name":"Receipts","count":{"total":0,"unread":0},"senders":[],"newest":-86400000,"archivable":true})",
       cj::to_text(old), R"(["receipts","Receipts",{"unread":0,"total":0},[],-86400000,true])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.written, c.text);
    const Stack& want = c.label == "news" ? news : old;
    for (const std::string& in : {c.text, c.array}) {
      auto t = cj::from_text<Stack>(in);
      ASSERT_TRUE(t) << t.error().text();
      EXPECT_EQ(*t, want);
      auto v = cj::parse(in);
      ASSERT_TRUE(v);
      auto r = cj::from_value<Stack>(*v);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, want);
    }
  }
  // An extra member is read past and not written back.
  auto extra = cj::from_text<Stack>(
      R"({"x":[1,{"y":null}],"archivable":false,"newest":1700000000000,"senders":["Ann","Bob"],"count":{"unread":3,"total":12},"name":"Newsletters","id":"newsletters"})");
  ASSERT_TRUE(extra) << extra.error().text();
  EXPECT_EQ(*extra, news);

  EXPECT_EQ(cj::to_text(important), R"({"id":"important","name":"Important","count":{"total":5,"unread":1}})");
  for (std::string_view in : {R"({"count":{"total":5,"unread":1},"z":true,"name":"Important","id":"important"})",
                              R"(["important","Important",{"total":5,"unread":1}])"}) {
    SCOPED_TRACE(in);
    auto t = cj::from_text<Section>(in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, important);
  }
}

TEST(ListStack, LongIdsAreCutOnACharacterBoundary) {
  // 127 bytes and a two-byte character: the character does not fit in 128 bytes.
  const std::string id = std::string(127, 's') + "\xC3\xA9" + "tail";
  auto s = cj::from_text<Section>("{\"id\":\"" + id + "\",\"name\":\"N\",\"count\":{\"total\":0,\"unread\":0}}");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->id.view(), std::string(127, 's'));
  auto t = cj::from_text<Stack>("{\"id\":\"" + std::string(300, 'n') +
                                "\",\"name\":\"N\",\"count\":{\"total\":0,\"unread\":0},\"senders\":[],"
                                "\"newest\":0,\"archivable\":false}");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->id.view(), std::string(128, 'n'));
}

TEST(ListStack, Refusals) {
  const std::string count = R"("count":{"total":1,"unread":0})";
  const std::string head = R"({"id":"news","name":"News",)" + count;
  struct Case {
    std::string in;
    std::string_view want;  // without the position
    bool section = false;
  };
  const std::vector<Case> cases = {
      {head + R"(,"senders":[],"newest":1})", "missing field `archivable`"},
      {head + R"(,"newest":1,"archivable":false})", "missing field `senders`"},
      {R"({"name":"News","senders":[]})", "missing field `id`"},
      {R"({"id":"news","name":"News","count":{"total":1},"senders":[],"newest":1,"archivable":false})",
       "missing field `unread`"},
      {head + R"(,"senders":["Ann",5],"newest":1,"archivable":false})", "invalid type: integer `5`, expected a string"},
      {head + R"(,"senders":[],"newest":1.5,"archivable":false})", "invalid type: floating point `1.5`, expected i64"},
      {head + R"(,"senders":[],"newest":9223372036854775808,"archivable":false})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {head + R"(,"senders":[],"newest":1,"archivable":null})", "invalid type: null, expected a boolean"},
      {R"({"id":5,"name":"News",)" + count + "}", "invalid type: integer `5`, expected a string", true},
      {R"({"id":"news",)" + count + "}", "missing field `name`", true},
      {R"({"id":"news","name":"News"})", "missing field `count`", true},
      {R"(["news","News",[1,0],[],1])", "invalid length 5, expected struct Stack with 6 elements"},
      {R"(["news","News"])", "invalid length 2, expected struct Section with 3 elements", true},
      {R"("news")", R"(invalid type: string "news", expected struct Stack)"},
      {R"(7)", "invalid type: integer `7`, expected struct Section", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string text = c.section ? outcome(cj::from_text<Section>(c.in)) : outcome(cj::from_text<Stack>(c.in));
    EXPECT_EQ(text.substr(0, c.want.size()), c.want);
    EXPECT_NE(text.find(" at line 1 column "), std::string::npos) << text;
    auto v = cj::parse(c.in);
    ASSERT_TRUE(v);
    EXPECT_EQ(c.section ? outcome(cj::from_value<Section>(*v)) : outcome(cj::from_value<Stack>(*v)), c.want);
  }
  EXPECT_EQ(cj::from_text<Section>(R"({"id":"a","id":"b","name":"n",)" + count + "}").error().text(),
            "duplicate field `id` at line 1 column 14");
}

TEST(ListRow, EachRowKindNamesItsRow) {
  Summary thread;
  thread.key = Key("a:1", "t/9");
  struct Case {
    Row row;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Row::Heading{"today", "Today", 3}, "today"},
      {Row::Thread{thread}, "thread:a%3A1:t%2F9"},
      {Row::Member{thread, keep("receipts"), false}, "thread:a%3A1:t%2F9"},
      {Row::Stack{Stack{keep("newsletters"), keep("Newsletters"), {1, 0}, {}, 0, false}}, "stack:newsletters"},
      // The stack and section ids are used as they stand.
      {Row::Stack{Stack{keep("a:b"), keep("N"), {1, 0}, {}, 0, false}}, "stack:a:b"},
      {Row::More{keep("important"), {4, 1}}, "more:important"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.row.key(), c.want);
  }
}

}  // namespace
}  // namespace orvel_api::list
