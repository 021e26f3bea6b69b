#include "source_gmail/send_as.hpp"

#include <gtest/gtest.h>

#include <string>

#include "orvel_core/json/json.hpp"

namespace source_gmail {
namespace {

TEST(SendAsItem, ReadsTheKeyedAndPositionalFormsAndNamesWhatDoesNotFit) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<Item> want;
    std::string_view failure;
  };
  const Item bare{"a@example.com", "", false, false, std::nullopt, ""};
  const Case cases[] = {
      {"address alone", R"({"sendAsEmail":"a@example.com"})", bare, ""},
      {"everything", R"({"sendAsEmail":"a@example.com","displayName":"A","isDefault":true,"isPrimary":true,"verificationStatus":"accepted","signature":"s","other":1})",
       Item{"a@example.com", "A", true, true, "accepted", "s"}, ""},
      {"repeated key keeps the last", R"({"sendAsEmail":"x@example.com","sendAsEmail":"a@example.com"})", bare, ""},
      {"null status", R"({"sendAsEmail":"a@example.com","verificationStatus":null})", bare, ""},
      {"no address", R"({"displayName":"A"})", std::nullopt, "missing field `sendAsEmail`"},
      {"null name", R"({"sendAsEmail":"a@example.com","displayName":null})", std::nullopt, "a string"},
      {"flag as text", R"({"sendAsEmail":"a@example.com","isDefault":"true"})", std::nullopt, "a boolean"},
      {"array with the address", R"(["a@example.com"])", bare, ""},
      {"empty array", "[]", std::nullopt, "struct Item with 6 elements"},
      {"seven elements", R"(["a@example.com","",false,false,null,"",1])", std::nullopt, "fewer elements in array"},
      {"a number", "5", std::nullopt, "struct Item"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = orvel_core::json::parse(c.json);
    ASSERT_TRUE(v);
    auto got = item_of(*v);
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.failure);
    }
  }
}

TEST(SendAsItem, AListLeavesOutItemsOfTheWrongShapeOnly) {
  auto list = orvel_core::json::from_text<List>(
      R"({"sendAs":[{"sendAsEmail":"a@example.com"},{"displayName":null},["b@example.com"]]})");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->send_as.items.size(), 2u);
  EXPECT_EQ(list->send_as.items[0].send_as_email, "a@example.com");
  EXPECT_EQ(list->send_as.items[1].send_as_email, "b@example.com");
}

}  // namespace
}  // namespace source_gmail
