#include "orvel_api/list.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_api::list {
namespace {

namespace json = orvel_core::json;

TEST(ListKey, ReadsObjectAndArrayFormsAndWritesBothMembers) {
  struct Case {
    std::string_view in;
    Key want;
  };
  const std::vector<Case> cases = {
      {R"({"account":"a1","id":""})", Key("a1", "")},
      {R"({"id":"t9","account":"a1","x":[1,{"y":null}]})", Key("a1", "t9")},
      {R"(["a1","t9"])", Key("a1", "t9")},
      {R"({"account":"a:b/c%","id":"i"})", Key("a:b/c%", "i")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = json::from_text<Key>(c.in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.want);
    auto v = json::parse(c.in);
    ASSERT_TRUE(v);
    auto r = json::from_value<Key>(*v);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_EQ(json::to_text(Key("a1", "")), R"({"account":"a1","id":""})");
  // Written unchanged; only the row key escapes these.
  EXPECT_EQ(json::to_text(Key("a:b/c%", "i")), R"({"account":"a:b/c%","id":"i"})");
  EXPECT_EQ(json::render(json::to_value(Key("a", "b"))), R"({"account":"a","id":"b"})");
}

TEST(ListKey, Refusals) {
  struct Case {
    std::string_view in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"account":"a1"})", "missing field `id` at line 1 column 16"},
      {R"({})", "missing field `account` at line 1 column 2"},
      {R"({"account":5,"id":"t"})",
       "invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"({"account":"a","account":"b","id":"t"})",
       "duplicate field `account` at line 1 column 24"},
      {R"(["a1"])", "invalid length 1, expected struct Key with 2 elements at line 1 column 6"},
      {R"(["a1","t","x"])", "trailing characters at line 1 column 11"},
      {R"("a1")", "invalid type: string \"a1\", expected struct Key at line 1 column 4"},
      {R"(null)", "invalid type: null, expected struct Key at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = json::from_text<Key>(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  auto v = json::parse(R"(["a1","t","x"])");
  ASSERT_TRUE(v);
  auto r = json::from_value<Key>(*v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid length 3, expected fewer elements in array");
}

TEST(ListKey, OrderEqualityAndHash) {
  EXPECT_NE(Key("a1", "t9"), Key("A1", "t9"));
  EXPECT_NE(Key("a", "bc"), Key("ab", "c"));
  EXPECT_LT(Key("a", "z"), Key("ab", "a"));
  EXPECT_LT(Key("a1", "t1"), Key("a1", "t2"));
  EXPECT_LT(Key("A1", "t9"), Key("a1", "t9"));
  // Bytes compare unsigned: a non-ASCII text sorts after ASCII.
  EXPECT_LT(Key("a", "z"), Key("a", "\xC3\xA9"));
  std::set<Key> ordered{Key("ab", "a"), Key("a1", "t2"), Key("a", "z"), Key("a1", "t1")};
  const std::vector<Key> want{Key("a", "z"), Key("a1", "t1"), Key("a1", "t2"), Key("ab", "a")};
  EXPECT_EQ(std::vector<Key>(ordered.begin(), ordered.end()), want);

  std::unordered_set<Key> hashed{Key("a", "bc"), Key("ab", "c"), Key("a", "bc")};
  EXPECT_EQ(hashed.size(), 2u);
  EXPECT_EQ(std::hash<Key>{}(Key("x", "y")),
            std::hash<Key>{}(Key(std::string("x"), std::string_view("y"))));

  Key original("a", "b");
  Key copy = original;
  copy.id += "c";
  EXPECT_EQ(original.id, "b");
}

TEST(ListKey, RowKeyEscapesOnlyTheTwoTexts) {
  struct Case {
    Key key;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Key("a1", "t9"), "thread:a1:t9"},
      {Key("", ""), "thread::"},
      {Key("a:1", "t/9"), "thread:a%3A1:t%2F9"},
      // "%" goes first, so an escape already in the text is not mistaken for one.
      {Key("100%", "%3A"), "thread:100%25:%253A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.key.row_key(), c.want);
  }
}

TEST(ListKey, DebugText) {
  EXPECT_EQ(json::debug_text(Key("a1", "say \"hi\"")),
            R"(Key { account: "a1", id: "say \"hi\"" })");
  EXPECT_EQ(json::debug_text(std::vector<Key>{Key("a", "b")}),
            R"([Key { account: "a", id: "b" }])");
}

TEST(ListKey, PairedWithATextIsATwoElementArray) {
  using Paired = std::pair<Key, std::string>;
  const Paired want{Key("a1", "t9"), "m1"};
  EXPECT_EQ(json::to_text(want), R"([{"account":"a1","id":"t9"},"m1"])");
  for (std::string_view in : {R"([{"account":"a1","id":"t9"},"m1"])", R"([["a1","t9"],"m1"])"}) {
    SCOPED_TRACE(in);
    auto t = json::from_text<Paired>(in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, want);
    auto v = json::parse(in);
    ASSERT_TRUE(v);
    auto r = json::from_value<Paired>(*v);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, want);
  }
  struct Case {
    std::string_view in;
    std::string_view want;  // the start of the error from text
  };
  const std::vector<Case> cases = {
      {R"([{"account":"a1","id":"t9"}])", "invalid length 1"},
      {R"([{"account":"a1","id":"t9"},"m1","x"])", "trailing characters"},
      {R"([{"account":"a1","id":"t9"},5])", "invalid type: integer `5`, expected a string"},
      {R"([{"account":"a1"},"m1"])", "missing field `id`"},
      {R"({"account":"a1","id":"t9"})", "invalid type: map"},
      {R"(null)", "invalid type: null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = json::from_text<Paired>(c.in);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text().substr(0, c.want.size()), c.want);
    auto v = json::parse(c.in);
    ASSERT_TRUE(v);
    EXPECT_FALSE(json::from_value<Paired>(*v));
  }
  // The optional key is an object or null.
  EXPECT_EQ(json::to_text(std::optional<Key>()), "null");
  auto none = json::from_text<std::optional<Key>>("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace orvel_api::list
