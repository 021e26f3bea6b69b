#include "orvel_core/json/source.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_core::json::testing {
namespace {

struct Case {
  std::string_view name;
  std::string_view in;
  std::string_view want;  // the tree rendered compactly, or the error text
};

std::string parsed(std::string_view in) {
  auto v = parse(in);
  return v ? render(*v) : "error: " + v.error().text();
}

// The value parser sorts each object's members and keeps the last of a
// repeated name; objects of one shape in a row take a remembered order, which
// must never stand in for a different set of names.
TEST(JsonTextSource, ParsesTreesInOrder) {
  const std::vector<Case> cases = {
      {"scalars", R"([null,true,false,0,-1,18446744073709551615,-9223372036854775808,0.5,"s"])",
       R"([null,true,false,0,-1,18446744073709551615,-9223372036854775808,0.5,"s"])"},
      {"members sorted", R"({"b":1,"a":2,"c":{"z":[],"y":{}}})", R"({"a":2,"b":1,"c":{"y":{},"z":[]}})"},
      {"last repeat wins", R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
      {"escaped names", R"({"\u0062":1,"a\"":2,"a":{"\u00e9t\u00e9":3,"e":4}})",
       R"({"a":{"e":4,"été":3},"a\"":2,"b":1})"},
      {"one shape repeated", R"([{"c":1,"a":2,"b":3},{"c":4,"a":5,"b":6},{"c":7,"a":8,"b":9}])",
       R"([{"a":2,"b":3,"c":1},{"a":5,"b":6,"c":4},{"a":8,"b":9,"c":7}])"},
      {"same size, other names", R"([{"c":1,"a":2,"b":3},{"a":1,"c":2,"b":3},{"x":1,"a":2,"b":3}])",
       R"([{"a":2,"b":3,"c":1},{"a":1,"b":3,"c":2},{"a":2,"b":3,"x":1}])"},
      {"same size with a repeat", R"([{"c":1,"a":2,"b":3},{"c":1,"a":2,"c":3}])",
       R"([{"a":2,"b":3,"c":1},{"a":2,"c":3}])"},
      {"long names sharing eight bytes",
       R"([{"prefix__2":1,"prefix__1":2,"prefix__0":3},{"prefix__0":1,"prefix__2":2,"prefix__1":3}])",
       R"([{"prefix__0":3,"prefix__1":2,"prefix__2":1},{"prefix__0":1,"prefix__1":3,"prefix__2":2}])"},
      {"a name with a zero byte", R"({"ab\u0000":1,"ab":2,"a":3})", "{\"a\":3,\"ab\":2,\"ab\\u0000\":1}"},
      {"indented", "{\n  \"b\" : [ 1 ,\n 2 ] ,\r\n\t\"a\" : { }\n}\n", R"({"a":{},"b":[1,2]})"},
      {"escaped strings at every depth",
       R"({"z":"a\"b","y":["\u00e9",{"x":"\\","w":["plain","t\tab"]},)"
       R"("\ud83d\ude00 long enough to leave the buffer"],"v":"\n"})",
       R"({"v":"\n","y":["é",{"w":["plain","t\tab"],"x":"\\"},)"
       R"("😀 long enough to leave the buffer"],"z":"a\"b"})"},
      {"a repeat of an escaped string", R"({"a":"\u0031","b":[],"a":"\u0032"})", R"({"a":"2","b":[]})"},
      {"containers as repeats", R"({"a":{"k":"\u0031"},"a":["\u0032"],"a":[{}]})", R"({"a":[{}]})"},
      {"missing value", R"({"a":1,"b":})", "error: expected value at line 1 column 12"},
      {"trailing comma in an object", R"([{"a":1,}])", "error: trailing comma at line 1 column 9"},
      {"trailing comma in a list", R"({"a":[1,]})", "error: trailing comma at line 1 column 9"},
      {"unclosed object", R"([{"a":1)", "error: EOF while parsing an object at line 1 column 7"},
      {"unclosed list", R"({"a":[1)", "error: EOF while parsing a list at line 1 column 7"},
      {"bad key", R"({"a":1,2:3})", "error: key must be a string at line 1 column 8"},
      {"missing colon", R"({"a" 1})", "error: expected `:` at line 1 column 6"},
      {"bad escape in a name", R"({"\q":1})", "error: invalid escape at line 1 column 4"},
      {"trailing characters", R"({"a":1} x)", "error: trailing characters at line 1 column 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsed(c.in), c.want);
  }
}

// A value read in the middle of a record, and a failure inside one, leave the
// reader's own state clean for what follows.
TEST(JsonTextSource, ValuesInsideDocuments) {
  TextSource s(R"([{"b":{"y":1,"x":2},"a":[3]},{"b":"z"},{"a":[1,{"q":]}])");
  ASSERT_TRUE(s.begin_array());
  bool first = true;
  std::vector<std::string> got;
  for (;;) {
    int r = s.next_element(first);
    if (r <= 0) break;
    Value v;
    if (!s.value(v)) break;
    got.push_back(render(v));
  }
  EXPECT_EQ(got, (std::vector<std::string>{R"({"a":[3],"b":{"x":2,"y":1}})", R"({"b":"z"})"}));
  ASSERT_TRUE(s.failed());
  EXPECT_EQ(s.error().text(), "expected value at line 1 column 53");
}

// The parser keeps its working stacks per thread from one document to the
// next: a failed document, a very large one or an object order remembered from
// an earlier one must leave no trace in the next, on any thread.
TEST(JsonTextSource, DocumentsInTurnAndOnThreads) {
  std::string large = "[";
  for (int i = 0; i < 20000; ++i)
    large += std::string(i ? "," : "") + R"({"b":"\u0078","a":[)" + std::to_string(i) + "]}";
  large += "]";
  const std::vector<Case> cases = {
      {"an order to remember", R"([{"c":1,"a":2,"b":3},{"c":4,"a":5,"b":6}])",
       R"([{"a":2,"b":3,"c":1},{"a":5,"b":6,"c":4}])"},
      {"the same size, other names", R"({"a":1,"c":2,"b":3})", R"({"a":1,"b":3,"c":2})"},
      {"a failure deep inside", R"({"k":[{"a":"\u0031","b":[1,{"c":]}]})",
       "error: expected value at line 1 column 33"},
      {"escapes after the failure", R"({"z":"\u0032","y":["\n"]})", R"({"y":["\n"],"z":"2"})"},
      {"a scalar alone", R"("\u0033")", R"("3")"},
  };
  auto all = [&] {
    std::vector<std::string> got;
    for (const auto& c : cases) got.push_back(parsed(c.in));
    auto big = parse(large);
    got.push_back(big && big->as_array().size() == 20000 ? render(big->as_array().back()) : "error");
    for (const auto& c : cases) got.push_back(parsed(c.in));
    return got;
  };
  std::vector<std::string> want;
  for (const auto& c : cases) want.emplace_back(c.want);
  want.emplace_back(R"({"a":[19999],"b":"x"})");
  for (const auto& c : cases) want.emplace_back(c.want);
  EXPECT_EQ(all(), want);
  std::vector<std::vector<std::string>> on_threads(4);
  {
    std::vector<std::thread> threads;
    for (auto& got : on_threads) threads.emplace_back([&got, &all] { got = all(); });
    for (auto& t : threads) t.join();
  }
  for (const auto& got : on_threads) EXPECT_EQ(got, want);
}

// A tree is a value: copies are deep, a moved-to value holds what the other
// held, and a value may take the place of its own container.
TEST(JsonValue, CopiesMovesAndAssignments) {
  const std::vector<Value> kinds = {
      Value(), Value(true), Value(uint64_t{7}), Value(int64_t{-7}), Value(0.25),
      Value("a string longer than the short-string buffer"), Value(Array{Value(1), Value("x")}),
      Value(Object{Member{"b", Value(Array{})}, Member{"a", Value("y")}})};
  for (size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(render(kinds[i]));
    Value copy = kinds[i];
    EXPECT_EQ(copy, kinds[i]);
    Value moved = std::move(copy);
    EXPECT_EQ(moved, kinds[i]);
    for (size_t j = 0; j < kinds.size(); ++j) {
      Value target = kinds[j];
      target = kinds[i];
      EXPECT_EQ(target, kinds[i]);
      EXPECT_EQ(target == kinds[j], i == j);
      Value source = kinds[j];
      target = std::move(source);
      EXPECT_EQ(target, kinds[j]);
    }
    Value self = kinds[i];
    const Value& alias = self;
    self = alias;
    EXPECT_EQ(self, kinds[i]);
  }
  Value tree = *parse(R"({"a":[{"b":"kept, and longer than a short string"}],"c":1})");
  tree = std::move(tree.as_object()[0].value.as_array()[0]);
  EXPECT_EQ(render(tree), R"({"b":"kept, and longer than a short string"})");
  tree = Value(Array{tree});
  tree = tree.as_array()[0];
  EXPECT_EQ(render(tree), R"({"b":"kept, and longer than a short string"})");
}

// A value taken out of a tree, by copy or by move, holds a tree of its own:
// it outlives the one it came from, on the thread that freed that one or not.
TEST(JsonValue, ValuesTakenOutOutliveTheirTree) {
  struct Taken {
    std::string_view name;
    std::vector<std::string_view> path;  // member names; "0".."9" index arrays
    std::string_view want;
  };
  const std::string_view text =
      R"({"rows":[{"subject":"a subject longer than a short string","n":1},)"
      R"({"subject":"\u00e9t\u00e9, escaped and long enough to leave the buffer","n":2}],)"
      R"("empty":{"s":"","a":[],"o":{}},"n":-3})";
  const std::vector<Taken> cases = {
      {"a whole array", {"rows"},
       R"([{"n":1,"subject":"a subject longer than a short string"},)"
       R"({"n":2,"subject":"été, escaped and long enough to leave the buffer"}])"},
      {"an object inside", {"rows", "1"}, R"({"n":2,"subject":"été, escaped and long enough to leave the buffer"})"},
      {"a string", {"rows", "0", "subject"}, R"("a subject longer than a short string")"},
      {"empty containers", {"empty"}, R"({"a":[],"o":{},"s":""})"},
      {"an empty string", {"empty", "s"}, R"("")"},
      {"a scalar", {"n"}, "-3"},
  };
  auto at = [](const Value& root, const std::vector<std::string_view>& path) {
    const Value* v = &root;
    for (std::string_view step : path)
      v = v->is_array() ? &v->as_array()[static_cast<size_t>(step[0] - '0')] : v->find(step);
    return v;
  };
  auto take_all = [&] {
    std::vector<std::string> got;
    std::vector<Value> copies, moved;
    {
      auto tree = parse(text);
      if (!tree) return std::vector<std::string>{"error"};
      for (const auto& c : cases) {
        const Value* v = at(*tree, c.path);
        copies.push_back(*v);
        // What the tree hands out is const: a move out of it is a copy.
        moved.push_back(std::move(*v));
      }
      // The tree itself is left whole by what was taken from it.
      got.push_back(render(*tree) == parsed(text) ? "whole" : "changed");
    }
    for (size_t i = 0; i < cases.size(); ++i) {
      got.push_back(render(copies[i]));
      got.push_back(render(moved[i]));
    }
    // A copy of a copy, freed in turn.
    Value again = copies.front();
    copies.clear();
    got.push_back(render(again.as_array()[0]));
    return got;
  };
  std::vector<std::string> want{"whole"};
  for (const auto& c : cases) {
    want.emplace_back(c.want);
    want.emplace_back(c.want);
  }
  want.emplace_back(R"({"n":1,"subject":"a subject longer than a short string"})");
  EXPECT_EQ(take_all(), want);
  std::vector<std::vector<std::string>> on_threads(4);
  {
    std::vector<std::thread> threads;
    for (auto& got : on_threads) threads.emplace_back([&got, &take_all] { got = take_all(); });
    for (auto& t : threads) t.join();
  }
  for (const auto& got : on_threads) EXPECT_EQ(got, want);

  // One tree read by several threads at once, each copying out of it and
  // keeping its copies after the tree is gone.
  auto shared = std::make_unique<Value>(*parse(text));
  std::vector<Value> kept(4);
  {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kept.size(); ++i)
      threads.emplace_back([&, i] { kept[i] = shared->as_object()[2].value; });
    for (auto& t : threads) t.join();
  }
  shared.reset();
  for (const auto& k : kept) EXPECT_EQ(render(k), cases[0].want);
}

// A member cannot be copied out of its tree: its name is a view of the tree.
static_assert(!std::is_copy_constructible_v<Field> && !std::is_copy_assignable_v<Field>);

// Strings are wiped in the tree's own storage; names and shape stay.
TEST(JsonValue, WipesStringsInPlace) {
  auto tree = parse(R"({"secret":"a secret longer than sixteen bytes","list":["ab",1]})");
  ASSERT_TRUE(tree);
  Value copy = *tree;
  tree->wipe_strings();
  EXPECT_EQ(tree->find("secret")->as_string(), std::string(34, '\0'));
  EXPECT_EQ(tree->find("list")->as_array()[0].as_string(), std::string(2, '\0'));
  EXPECT_EQ(render(copy), R"({"list":["ab",1],"secret":"a secret longer than sixteen bytes"})");
}

TEST(JsonValue, KindsAndWrongKinds) {
  EXPECT_EQ(Value(int64_t{5}).kind(), Value::Kind::Unsigned);
  EXPECT_EQ(Value(-5).kind(), Value::Kind::Signed);
  EXPECT_FALSE(Value(uint64_t{5}) == Value(5.0));
  EXPECT_THROW((void)Value(1).as_string(), std::bad_variant_access);
  EXPECT_THROW((void)Value("s").as_object(), std::bad_variant_access);
  EXPECT_THROW((void)Value().as_bool(), std::bad_variant_access);
}

}  // namespace
}  // namespace orvel_core::json::testing
