#include "orvel_api/list_split.hpp"
#include "orvel_api/list_outcome.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_api::list {
namespace {

namespace cj = orvel_core::json;

template <class T>
std::string text_outcome(std::string_view in) {
  auto r = cj::from_text<T>(in);
  return r ? std::string("(read)") : r.error().text();
}

template <class T>
std::string value_outcome(std::string_view in) {
  auto v = cj::parse(in);
  if (!v) return "(not JSON) " + v.error().text();
  auto r = cj::from_value<T>(*v);
  return r ? std::string("(read)") : r.error().text();
}

// Reads from the three sources, which must give `want`.
template <class T>
void expect_read(std::string_view in, const T& want) {
  auto t = cj::from_text<T>(in);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(*t, want);
  auto b = cj::from_bytes<T>(in);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(*b, want);
  auto v = cj::parse(in);
  ASSERT_TRUE(v);
  auto r = cj::from_value<T>(*v);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, want);
}

TEST(SavedSplitJson, ReadsObjectAndArray) {
  const SavedSplit want{"s1", "Work", "from:boss"};
  for (std::string_view in : {R"({"id":"s1","name":"Work","query":"from:boss"})",
                              R"({"query":"from:boss","x":[{"y":null}],"name":"Work","id":"s1"})",
                              R"(["s1","Work","from:boss"])"}) {
    SCOPED_TRACE(in);
    expect_read(in, want);
  }
}

TEST(SavedSplitJson, Refusals) {
  struct Case {
    std::string_view in;
    std::string_view text;   // with the position
    std::string_view value;
  };
  const std::vector<Case> cases = {
      {R"({"id":"s1","name":"Work"})", "missing field `query` at line 1 column 25", "missing field `query`"},
      {R"({"id":"s1","name":"Work","query":null})", "invalid type: null, expected a string at line 1 column 37",
       "invalid type: null, expected a string"},
      {R"(["s1","Work"])", "invalid length 2, expected struct SavedSplit with 3 elements at line 1 column 13",
       "invalid length 2, expected struct SavedSplit with 3 elements"},
      {R"(["s1","Work","q","x"])", "trailing characters at line 1 column 18",
       "invalid length 4, expected fewer elements in array"},
      {R"(5)", "invalid type: integer `5`, expected struct SavedSplit at line 1 column 1",
       "invalid type: integer `5`, expected struct SavedSplit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text_outcome<SavedSplit>(c.in), c.text);
    EXPECT_EQ(value_outcome<SavedSplit>(c.in), c.value);
  }
  EXPECT_EQ(text_outcome<SavedSplit>(R"({"id":"a","id":"b","name":"n","query":"q"})"),
            "duplicate field `id` at line 1 column 14");
}

TEST(SplitReadJson, ReadsEachVariant) {
  const SplitRead first_page = SplitRead::Page{"important", "", false, 50, std::nullopt};
  struct Case {
    std::string_view in;
    SplitRead want;
  };
  const std::vector<Case> cases = {
      {R"("Counts")", SplitRead::Counts{}},
      {R"({"Counts":null})", SplitRead::Counts{}},
      {R"({"Members":[]})", SplitRead::Members{}},
      {R"({"Members":[{"account":"a","id":"c"},["b","d"]]})", SplitRead::Members{{{"a", "c"}, {"b", "d"}}}},
      {R"({"Page":{"split":"important","text":"","unread_only":false,"limit":50}})", first_page},
      {R"({"Page":{"after":null,"limit":50,"unread_only":false,"text":"","split":"important","x":1}})", first_page},
      {R"({"Page":{"split":"s1","text":"from:a","unread_only":true,"limit":0,"after":"n1"}})",
       SplitRead::Page{"s1", "from:a", true, 0, "n1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    expect_read(c.in, c.want);
  }
  // The positional form of a page is read from text.
  auto t = cj::from_text<SplitRead>(R"({"Page":["important","",false,50,null]})");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(*t, first_page);
}

TEST(SplitReadJson, Refusals) {
  struct Case {
    std::string_view in;
    std::string_view text;   // without the position
    std::string_view value;
  };
  const std::vector<Case> cases = {
      {R"({"Counts":{}})", "invalid type: map, expected unit", "invalid type: map, expected unit"},
      {R"("Members")", "invalid type: unit variant, expected newtype variant",
       "invalid type: unit variant, expected newtype variant"},
      {R"("Page")", "invalid type: unit variant, expected struct variant",
       "invalid type: unit variant, expected struct variant"},
      {R"({"Folder":null})", "unknown variant `Folder`, expected one of `Counts`, `Members`, `Page`",
       "unknown variant `Folder`, expected one of `Counts`, `Members`, `Page`"},
      {R"("counts")", "unknown variant `counts`, expected one of `Counts`, `Members`, `Page`",
       "unknown variant `counts`, expected one of `Counts`, `Members`, `Page`"},
      {R"({})", "expected value", "invalid value: map, expected map with a single key"},
      {R"({"Counts":null,"Members":[]})", "expected value", "invalid value: map, expected map with a single key"},
      {R"({"Page":{"split":"s","text":"","unread_only":false,"limit":-1}})",
       "invalid value: integer `-1`, expected u64", "invalid value: integer `-1`, expected u64"},
      {R"({"Page":{"split":"s","text":"","unread_only":false,"limit":2.5}})",
       "invalid type: floating point `2.5`, expected u64", "invalid type: floating point `2.5`, expected u64"},
      {R"({"Page":{"split":"s","text":"","limit":1}})", "missing field `unread_only`",
       "missing field `unread_only`"},
      {R"({"Page":["s","",false,50]})", "invalid length 4, expected struct variant SplitRead::Page with 5 elements",
       "invalid type: sequence, expected struct variant"},
      {R"({"Page":5})", "invalid type: integer `5`, expected struct variant SplitRead::Page",
       "invalid type: integer `5`, expected struct variant"},
      {R"({"Members":[{"account":"a"}]})", "missing field `id`", "missing field `id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string t = text_outcome<SplitRead>(c.in);
    EXPECT_EQ(t.substr(0, c.text.size()), c.text);
    EXPECT_NE(t.find(" at line 1 column "), std::string::npos) << t;
    EXPECT_EQ(value_outcome<SplitRead>(c.in), c.value);
  }
  EXPECT_EQ(text_outcome<SplitRead>(R"({"Page":{"split":"a","split":"b"}})"),
            "duplicate field `split` at line 1 column 28");
}

TEST(SplitCountJson, ReadsAndWritesBack) {
  struct Case {
    std::string_view in;
    SplitCount want;
    std::string_view written;
  };
  const std::vector<Case> cases = {
      {R"({"unread":2,"total":5,"name":"Important","id":"important"})", {"important", "Important", 5, 2, false, false},
       R"({"id":"important","name":"Important","total":5,"unread":2})"},
      {R"(["s","S",1000,7,true])", {"s", "S", 1000, 7, true, false},
       R"({"id":"s","name":"S","total":1000,"unread":7,"more":true})"},
      {R"(["s","S",1000,1000,true,true])", {"s", "S", 1000, 1000, true, true},
       R"({"id":"s","name":"S","total":1000,"unread":1000,"more":true,"unread_more":true})"},
      {R"({"id":"s","name":"S","total":18446744073709551615,"unread":0,"more":false,"unread_more":false,"x":[]})",
       {"s", "S", UINT64_MAX, 0, false, false}, R"({"id":"s","name":"S","total":18446744073709551615,"unread":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    expect_read(c.in, c.want);
    EXPECT_EQ(cj::to_text(c.want), c.written);
  }
}

TEST(SplitMemberJson, ReadsAndWritesBack) {
  const SplitMember none{Key("a1", "t9"), "other", {}};
  const SplitMember both{Key("a1", "t9"), "feed", {"s1", "s2"}};
  expect_read(R"({"key":{"account":"a1","id":"t9"},"split":"other","saved":[]})", none);
  expect_read(R"({"saved":["s1","s2"],"x":null,"split":"feed","key":["a1","t9"]})", both);
  expect_read(R"([{"account":"a1","id":"t9"},"other",[]])", none);
  EXPECT_EQ(cj::to_text(none), R"({"key":{"account":"a1","id":"t9"},"split":"other","saved":[]})");
  EXPECT_EQ(cj::to_text(both), R"({"key":{"account":"a1","id":"t9"},"split":"feed","saved":["s1","s2"]})");
}

TEST(SplitAnswerRecords, Refusals) {
  struct Case {
    std::string_view in;
    std::string_view want;  // without the position
    bool member = false;
  };
  const std::vector<Case> cases = {
      {R"({"id":"s","name":"S","total":-1,"unread":0})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":"s","name":"S","total":2.5,"unread":0})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"id":"s","name":"S","total":"5","unread":0})", R"(invalid type: string "5", expected u64)"},
      {R"({"id":"s","name":"S","total":1})", "missing field `unread`"},
      {R"({"id":"s","name":"S","total":1,"unread":0,"unread_more":null})", "invalid type: null, expected a boolean"},
      {R"(["s","S",1])", "invalid length 3, expected struct SplitCount with 6 elements"},
      {R"("s")", R"(invalid type: string "s", expected struct SplitCount)"},
      {R"({"key":{"account":"a1","id":"t9"},"split":"other"})", "missing field `saved`", true},
      {R"({"key":{"account":"a1"},"split":"other","saved":[]})", "missing field `id`", true},
      {R"({"key":{"account":"a1","id":"t9"},"split":"other","saved":[1]})",
       "invalid type: integer `1`, expected a string", true},
      {R"({"key":{"account":"a1","id":"t9"},"split":"other","saved":null})",
       "invalid type: null, expected a sequence", true},
      {R"([{"account":"a1","id":"t9"},"other"])", "invalid length 2, expected struct SplitMember with 3 elements",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string t = c.member ? text_outcome<SplitMember>(c.in) : text_outcome<SplitCount>(c.in);
    EXPECT_EQ(t.substr(0, c.want.size()), c.want);
    EXPECT_NE(t.find(" at line 1 column "), std::string::npos) << t;
    EXPECT_EQ(c.member ? value_outcome<SplitMember>(c.in) : value_outcome<SplitCount>(c.in), c.want);
  }
  // A longer array: trailing characters in text, a length error in a parsed value.
  const std::string_view seven = R"(["s","S",1,2,true,false,true])";
  EXPECT_EQ(text_outcome<SplitCount>(seven).substr(0, 19), "trailing characters");
  EXPECT_EQ(value_outcome<SplitCount>(seven), "invalid length 7, expected fewer elements in array");
  EXPECT_EQ(text_outcome<SplitMember>(R"({"split":"a","split":"b"})"), "duplicate field `split` at line 1 column 20");
}

}  // namespace
}  // namespace orvel_api::list
