#include "orvel_api/list_view.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_api::list {
namespace {

namespace cj = orvel_core::json;

constexpr std::string_view kRoute =
    R"({"scope":"Inboxes","stack":null,"all":false,"tab":null,"more":false,"open":[]})";

std::string object(std::string_view members) {
  return std::string(R"({"preset":"calm","route":)") + std::string(kRoute) + std::string(members) + "}";
}

ViewQuery calm_query() {
  ViewQuery q;
  q.preset = orvel_core::views::PresetId::Column;
  q.epoch = 7;
  q.limit = 50;
  return q;
}

std::string text_outcome(std::string_view in) {
  auto r = cj::from_text<ViewQuery>(in);
  return r ? std::string("(read)") : r.error().text();
}

std::string value_outcome(std::string_view in) {
  auto v = cj::parse(in);
  if (!v) return "(not JSON) " + v.error().text();
  auto r = cj::from_value<ViewQuery>(*v);
  return r ? std::string("(read)") : r.error().text();
}

TEST(ViewQueryJson, ReadsObjectAndArrayFromEverySource) {
  ViewQuery passive = calm_query();
  passive.passive = true;
  passive.unread_only = true;
  passive.after = "c1";
  passive.at_revision = 9;
  ViewQuery shelf = calm_query();
  shelf.preset = orvel_core::views::PresetId::Shelf;
  struct Case {
    std::string in;
    ViewQuery want;
  };
  const std::vector<Case> cases = {
      {object(R"(,"epoch":7,"limit":50)"), calm_query()},
      {object(R"(,"epoch":7,"limit":50,"after":null,"at_revision":null,"x":{"y":[1]})"), calm_query()},
      {object(R"(,"passive":true,"unread_only":true,"limit":50,"epoch":7,"after":"c1","at_revision":9)"), passive},
      {R"({"preset":"column","route":)" + std::string(kRoute) + R"(,"epoch":7,"limit":50})", calm_query()},
      {R"({"preset":"shelf","route":)" + std::string(kRoute) + R"(,"epoch":7,"limit":50})", shelf},
      {R"(["calm",)" + std::string(kRoute) + R"(,false,false,7,null,50,null])", calm_query()},
      {R"(["calm",)" + std::string(kRoute) + R"(,true,true,7,"c1",50,9])", passive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = cj::from_text<ViewQuery>(c.in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.want);
    auto b = cj::from_bytes<ViewQuery>(c.in);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*b, c.want);
    auto v = cj::parse(c.in);
    ASSERT_TRUE(v);
    auto r = cj::from_value<ViewQuery>(*v);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(ViewQueryJson, Refusals) {
  const std::string route(kRoute);
  struct Case {
    std::string in;
    std::string_view want;  // from text and from a value, without the position
  };
  const std::vector<Case> cases = {
      {object(R"(,"epoch":7,"limit":50,"passive":null)"), "invalid type: null, expected a boolean"},
      {object(R"(,"epoch":7)"), "missing field `limit`"},
      {R"({"route":)" + route + R"(,"limit":50})", "missing field `preset`"},
      {object(R"(,"limit":50)"), "missing field `epoch`"},
      {object(R"(,"epoch":-7,"limit":50)"), "invalid value: integer `-7`, expected u64"},
      {object(R"(,"epoch":7,"limit":1.5)"), "invalid type: floating point `1.5`, expected u64"},
      {object(R"(,"epoch":7,"limit":50,"at_revision":-1)"), "invalid value: integer `-1`, expected u64"},
      {object(R"(,"epoch":7,"limit":50,"after":3)"), "invalid type: integer `3`, expected a string"},
      // The flags can only be left off by ending the array before them.
      {R"(["calm",)" + route + R"(,false,false,7,null,50])", "invalid length 7, expected struct ViewQuery with 8 elements"},
      {R"(["calm",)" + route + R"(])", "invalid length 4, expected struct ViewQuery with 8 elements"},
      {R"(5)", "invalid type: integer `5`, expected struct ViewQuery"},
      {R"("calm")", R"(invalid type: string "calm", expected struct ViewQuery)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string t = text_outcome(c.in);
    EXPECT_EQ(t.substr(0, c.want.size()), c.want);
    EXPECT_NE(t.find(" at line 1 column "), std::string::npos) << t;
    EXPECT_EQ(value_outcome(c.in), c.want);
  }
}

TEST(ViewQueryJson, LongArrayAndRepeatedMemberDifferBySource) {
  const std::string route(kRoute);
  const std::string longer = R"(["calm",)" + route + R"(,false,false,7,null,50,null,1])";
  EXPECT_EQ(text_outcome(longer).substr(0, 19), "trailing characters");
  EXPECT_EQ(value_outcome(longer), "invalid length 9, expected fewer elements in array");
  const std::string twice = object(R"(,"epoch":7,"limit":50,"limit":60)");
  EXPECT_EQ(text_outcome(twice).substr(0, 23), "duplicate field `limit`");
  auto v = cj::parse(twice);
  ASSERT_TRUE(v);
  auto r = cj::from_value<ViewQuery>(*v);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->limit, 60u);
}

TEST(ViewQueryJson, EveryPresetNameReadsAndNonLayoutOnesAreNotRefused) {
  using P = orvel_core::views::PresetId;
  struct Case {
    std::string_view name;
    P want;
    bool layout;
  };
  const std::vector<Case> cases = {
      {"calm", P::Column, true},       {"column", P::Column, true},   {"triage", P::Triage, false},
      {"list", P::List, false},        {"classic", P::Classic, false}, {"runway", P::Runway, true},
      {"editorial", P::Editorial, true}, {"shelf", P::Shelf, true},    {"splits", P::Splits, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in =
        R"({"preset":")" + std::string(c.name) + R"(","route":)" + std::string(kRoute) + R"(,"epoch":7,"limit":50})";
    auto t = cj::from_text<ViewQuery>(in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->preset, c.want);
    EXPECT_EQ(t->preset.is_layout(), c.layout);
  }
  EXPECT_EQ(text_outcome(R"({"preset":"Calm","route":)" + std::string(kRoute) + R"(,"epoch":7,"limit":50})")
                .substr(0, 24),
            "unknown variant `Calm`, ");
}

}  // namespace
}  // namespace orvel_api::list
