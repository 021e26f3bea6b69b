#include "orvel_api/accounts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_api::accounts {
namespace {

namespace json = orvel_core::json;

TEST(NetworkPath, WrittenAsItsName) {
  const std::vector<std::pair<NetworkPath, std::string>> cases = {
      {NetworkPath::Unknown, R"("Unknown")"},     {NetworkPath::Offline, R"("Offline")"},
      {NetworkPath::Metered, R"("Metered")"},     {NetworkPath::Constrained, R"("Constrained")"},
      {NetworkPath::Unmetered, R"("Unmetered")"},
  };
  for (const auto& [path, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(json::to_text(path), text);
    EXPECT_EQ(json::to_text(json::to_value(path)), text);
    EXPECT_EQ(json::debug_text(path), text.substr(1, text.size() - 2));
  }
}

TEST(NetworkPath, Read) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<NetworkPath> want;  // none: refused
  };
  const std::vector<Case> cases = {
      {"a name", R"("Metered")", NetworkPath::Metered},
      {"an object of the name and null", R"({"Metered":null})", NetworkPath::Metered},
      {"the last of the five", R"("Unmetered")", NetworkPath::Unmetered},
      {"names are case-sensitive", R"("metered")", std::nullopt},
      {"the name with a value other than null", R"({"Metered":1})", std::nullopt},
      {"two members", R"({"Metered":null,"Offline":null})", std::nullopt},
      {"a number", "2", std::nullopt},
      {"null", "null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto from_text = json::from_text<NetworkPath>(c.text);
    ASSERT_EQ(from_text.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*from_text, *c.want);
    }

    const auto tree = json::parse(c.text);
    ASSERT_TRUE(tree.has_value());
    const auto from_value = json::from_value<NetworkPath>(*tree);
    ASSERT_EQ(from_value.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*from_value, *c.want);
    }
  }
}

TEST(NetworkPath, UnknownNameNamesTheFive) {
  const auto read = json::from_text<NetworkPath>(R"("metered")");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message,
            "unknown variant `metered`, expected one of `Unknown`, `Offline`, `Metered`, "
            "`Constrained`, `Unmetered`");
}

}  // namespace
}  // namespace orvel_api::accounts
