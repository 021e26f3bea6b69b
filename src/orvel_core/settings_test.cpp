#include "orvel_core/settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_core::settings {
namespace {

template <class T>
std::string text_outcome(std::string_view in) {
  auto r = json::from_text<T>(in);
  return r ? std::string("(read)") : r.error().text();
}

template <class T>
std::string value_outcome(std::string_view in) {
  auto v = json::parse(in);
  if (!v) return "(not JSON) " + v.error().text();
  auto r = json::from_value<T>(*v);
  return r ? std::string("(read)") : r.error().text();
}

TEST(Badge, WritesItsTextAndReadsItBack) {
  struct Case {
    Badge badge;
    std::string_view json;
  };
  const std::vector<Case> cases = {{Badge::Important, R"("important")"},
                                   {Badge::AllUnread, R"("all_unread")"},
                                   {Badge::Off, R"("off")"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json::to_text(c.badge), c.json);
    EXPECT_EQ(json::render(json::to_value(c.badge)), c.json);
    auto back = json::from_text<Badge>(c.json);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.badge);
  }
}

TEST(Badge, ReadsTheOneKeyObjectFormFromTextAndValue) {
  for (std::string_view in : {R"({"off":null})", R"( { "off" : null } )"}) {
    SCOPED_TRACE(in);
    auto t = json::from_text<Badge>(in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, Badge::Off);
    auto v = json::from_value<Badge>(*json::parse(in));
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, Badge::Off);
  }
}

TEST(Badge, Refusals) {
  struct Case {
    std::string_view in;
    std::string text;
    std::string value;
  };
  const std::vector<Case> cases = {
      {R"("Off")",
       "unknown variant `Off`, expected one of `important`, `all_unread`, `off` at line 1 column 5",
       "unknown variant `Off`, expected one of `important`, `all_unread`, `off`"},
      {R"({"allUnread":null})",
       "unknown variant `allUnread`, expected one of `important`, `all_unread`, `off` at line 1 "
       "column 12",
       "unknown variant `allUnread`, expected one of `important`, `all_unread`, `off`"},
      {R"({"off":1})", "invalid type: integer `1`, expected unit at line 1 column 8",
       "invalid type: integer `1`, expected unit"},
      {R"(true)", "expected value at line 1 column 1",
       "invalid type: boolean `true`, expected string or map"},
      {R"(2)", "expected value at line 1 column 1",
       "invalid type: integer `2`, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text_outcome<Badge>(c.in), c.text);
    EXPECT_EQ(value_outcome<Badge>(c.in), c.value);
  }
}

TEST(Accent, NineValuesInOrderWrittenLowerCase) {
  const std::vector<std::string_view> names = {"indigo",    "blue", "teal",   "green", "amber",
                                               "vermilion", "rose", "violet", "ink"};
  ASSERT_EQ(kAccents.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(static_cast<std::size_t>(kAccents[i]), i);
    EXPECT_EQ(name(kAccents[i]), names[i]);
    EXPECT_EQ(json::to_text(kAccents[i]), "\"" + std::string(names[i]) + "\"");
  }
}

TEST(Theme, FromIdIsExact) {
  struct Case {
    std::string_view id;
    std::optional<Theme> want;
  };
  const std::vector<Case> cases = {
      {"slate", Theme::Slate},   {"morvane", Theme::Morvane}, {"Slate", std::nullopt},
      {" slate", std::nullopt},  {"slate ", std::nullopt},    {"", std::nullopt},
      {"MORVANE", std::nullopt}, {"ink", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Theme::from_id(c.id), c.want);
  }
  EXPECT_EQ(Theme(Theme::Slate).id(), "slate");
  EXPECT_EQ(Theme(Theme::Morvane).id(), "morvane");
}

}  // namespace
}  // namespace orvel_core::settings
