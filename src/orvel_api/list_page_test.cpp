// Stacks and sections of a list page read from JSON text, bytes and parsed
// values, and written back.

#include "orvel_api/list_page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_api/read_testing.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_api::list {
namespace list_page_test {

namespace cj = orvel_core::json;
using orvel_api::testing::expect_refusals;
using orvel_api::testing::expect_round_trips;
using orvel_domain::statics::keep;

const Stack kNews{keep("newsletters"), keep("Newsletters"), mail::Count{12, 3},
                  {"Ann", "Bob"}, 1765000000000, false};

constexpr std::string_view kNewsJson =
    R"({"id":"newsletters","name":"Newsletters","count":{"total":12,"unread":3},)"
    R"("senders":["Ann","Bob"],"newest":1765000000000,"archivable":false})";

TEST(ListPage, StacksAndSectionsAreWrittenInOrder) {
  EXPECT_EQ(cj::to_text(kNews), kNewsJson);
  EXPECT_EQ(cj::to_text(Section{keep("important"), keep("Important"), mail::Count{4, 1}}),
            R"({"id":"important","name":"Important","count":{"total":4,"unread":1}})");
  expect_round_trips(kNews);
  expect_round_trips(Stack{keep("old"), keep("Old"), {}, {}, -86400000, true});
  expect_round_trips(Section{keep("seen"), keep("Previously seen"), mail::Count{}});
  auto read = cj::from_text<Stack>(kNewsJson);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, kNews);
}

TEST(ListPage, StackReading) {
  const std::string count = R"("count":{"total":1,"unread":0})";
  expect_refusals<Stack>({
      {"members in any order and one more",
       R"({"archivable":true,"x":{"y":[]},"newest":-5,"senders":[],)" + count +
           R"(,"name":"N","id":"n"})",
       ""},
      {"the array form", R"(["n","N",{"total":1,"unread":0},["Ann"],5,false])", ""},
      {"no archivable", R"({"id":"n","name":"N",)" + count + R"(,"senders":[],"newest":5})",
       "archivable"},
      {"no id and no name, id named first", "{" + count + R"(,"senders":[],"newest":5,"archivable":false})",
       "`id`"},
      {"a count without unread",
       R"({"id":"n","name":"N","count":{"total":1},"senders":[],"newest":5,"archivable":false})",
       "unread"},
      {"a sender as a number",
       R"({"id":"n","name":"N",)" + count + R"(,"senders":[1],"newest":5,"archivable":false})",
       "invalid type"},
      {"newest past the signed range",
       R"({"id":"n","name":"N",)" + count +
           R"(,"senders":[],"newest":9223372036854775808,"archivable":false})",
       "*"},
      {"an id given twice",
       R"({"id":"n","id":"m","name":"N",)" + count + R"(,"senders":[],"newest":5,"archivable":false})",
       "id", false},
      {"five elements", R"(["n","N",{"total":1,"unread":0},[],5])", "6 elements"},
      {"seven elements", R"(["n","N",{"total":1,"unread":0},[],5,false,1])", "*"},
      {"a string", R"("newsletters")", "struct Stack"},
  });
}

TEST(ListPage, SectionReading) {
  expect_refusals<Section>({
      {"the object", R"({"count":{"total":0,"unread":0},"name":"N","id":"n","more":1})", ""},
      {"the array form", R"(["n","N",{"total":0,"unread":0}])", ""},
      {"no count", R"({"id":"n","name":"N"})", "count"},
      {"a negative total", R"({"id":"n","name":"N","count":{"total":-1,"unread":0}})", "-1"},
      {"two elements", R"(["n","N"])", "3 elements"},
      {"a number", "5", "struct Section"},
  });
  // An id past 128 bytes is kept cut back to a whole character.
  const std::string id = std::string(127, 'i') + "\xc3\xa9";
  auto s = cj::from_text<Section>(R"({"id":")" + id + R"(","name":"N","count":{"total":0,"unread":0}})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->id.view(), std::string(127, 'i'));
}

TEST(ListPage, RowKeys) {
  Summary thread;
  thread.key = Key("a:b", "x/y%z");
  struct Case {
    std::string name;
    Row row;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"heading", Row::Heading{"h:today", "Today", 3}, "h:today"},
      {"empty heading", Row::Heading{"", "", 0}, ""},
      {"thread", Row::Thread{thread}, "thread:a%3Ab:x%2Fy%25z"},
      {"member of a stack", Row::Member{thread, keep("news"), true}, "thread:a%3Ab:x%2Fy%25z"},
      {"stack", Row::Stack{Stack{keep("s:1"), keep("S"), {}, {}, 0, false}}, "stack:s:1"},
      {"more", Row::More{keep("s/2"), mail::Count{}}, "more:s/2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.row.key(), c.key);
  }
  EXPECT_EQ(Key("a%3Ab", "1").row_key(), "thread:a%253Ab:1");
  EXPECT_EQ(Key("", "").row_key(), "thread::");
}

}  // namespace list_page_test
}  // namespace orvel_api::list
