#include "orvel_engine/list/groups.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_engine/list/list_testing.hpp"

namespace orvel_engine::list {
namespace groups_test {

using orvel_core::views::PresetId;
using testing::ListProfile;

// The id of the section a facet lands in, "-" for none.
std::string section_id(PresetId preset, const Facet& facet) {
  auto at = section(preset, facet);
  return at ? std::string(preset.spec().sections[*at].id.view()) : "-";
}

TEST(ListSection, EveryPresetTakesEachFacetIntoItsFirstMatchingSection) {
  struct Case {
    const char* name;
    Facet facet;
    // column, triage, list, classic, runway, editorial, shelf, splits
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"receipts", {"Receipts", false, false, false},
       {"receipts", "receipts", "-", "-", "receipts", "receipts", "receipts", "other"}},
      {"deliveries", {"Deliveries", false, false, true},
       {"deliveries", "receipts", "-", "-", "receipts", "deliveries", "deliveries", "other"}},
      {"unread person", {"People", false, false, true},
       {"attention", "important", "-", "-", "important", "new", "attention", "important"}},
      {"read person", {"People", false, false, false},
       {"attention", "important", "-", "-", "important", "seen", "attention", "important"}},
      {"team person", {"People", true, false, false},
       {"attention", "team", "-", "-", "important", "seen", "attention", "important"}},
      {"invitation from a person", {"People", false, true, false},
       {"attention", "calendar", "-", "-", "calendar", "seen", "attention", "important"}},
      {"invitation in a newsletter", {"Newsletters", false, true, true},
       {"newsletters", "calendar", "-", "-", "calendar", "newsletters", "newsletters", "feed"}},
      {"read newsletter", {"Newsletters", false, false, false},
       {"newsletters", "news", "-", "-", "news", "newsletters", "newsletters", "other"}},
      {"notification", {"Notifications", false, false, false},
       {"notifications", "updates", "-", "-", "updates", "notifications", "notifications",
        "other"}},
      {"promotion", {"Promotions", false, false, false},
       {"promotions", "other", "-", "-", "other", "promotions", "promotions", "other"}},
      {"social", {"Social", false, false, true},
       {"social", "other", "-", "-", "other", "social", "social", "other"}},
      {"unknown kind reads as a person", {"Travel", false, false, true},
       {"attention", "important", "-", "-", "important", "new", "attention", "important"}},
  };
  const PresetId presets[] = {PresetId::Column, PresetId::Triage,    PresetId::List,
                              PresetId::Classic, PresetId::Runway,   PresetId::Editorial,
                              PresetId::Shelf,  PresetId::Splits};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (PresetId p : presets) got.push_back(section_id(p, c.facet));
    EXPECT_EQ(got, c.want);
  }
}

TEST(ListFilter, NoneForEveryFacetElseTheGroupsFacets) {
  const Facet a{"People", false, false, true}, b{"Receipts", false, false, false};
  EXPECT_EQ(filter({a, b}, {a, b}), std::nullopt);
  EXPECT_EQ(filter({b}, {a, b}), (std::vector<Facet>{b}));
  EXPECT_EQ(filter({}, {a}), std::vector<Facet>{});
  EXPECT_EQ(filter({}, {}), std::nullopt);
}

// Facet, section and day counts of a scope for every preset built as sections.
TEST(ListGroups, SortsTheScopesTalliesIntoEachPresetsSections) {
  ListProfile p;
  p.add("p1", p.today + 1000, "People", "Ann", true);
  p.add("p2", p.today - testing::kDayMs + 1000, "People", "Bob");
  p.add("t1", p.today + 2000, "People", "Cat", false, /*team=*/true);
  p.add("r1", p.today + 3000, "Receipts", "Shop", true);
  p.add("n1", p.today - testing::kDayMs, "Newsletters", "News", true);
  p.publish();
  auto scope = p.scope();

  struct Case {
    PresetId preset;
    // "id total/unread days" per section, in preset order
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {PresetId::Column,
       {"attention 3/1 2", "receipts 1/1 1", "deliveries 0/0 0", "newsletters 1/1 1",
        "notifications 0/0 0", "promotions 0/0 0", "social 0/0 0"}},
      {PresetId::Shelf,
       {"attention 3/1 2", "receipts 1/1 1", "deliveries 0/0 0", "newsletters 1/1 1",
        "notifications 0/0 0", "promotions 0/0 0", "social 0/0 0"}},
      {PresetId::Editorial,
       {"new 1/1 1", "receipts 1/1 1", "deliveries 0/0 0", "newsletters 1/1 1",
        "notifications 0/0 0", "promotions 0/0 0", "social 0/0 0", "seen 2/0 2"}},
      {PresetId::Runway,
       {"important 3/1 2", "calendar 0/0 0", "updates 0/0 0", "receipts 1/1 1", "news 1/1 1",
        "other 0/0 0"}},
      {PresetId::Splits, {"important 3/1 2", "feed 1/1 1", "other 1/1 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset.spec().name.view());
    orvel_api::list::ViewQuery q;
    q.preset = c.preset;
    auto g = groups(p.store(), q, scope);
    ASSERT_TRUE(g) << g.error().message();
    std::vector<std::string> got;
    for (const auto& group : g->groups)
      got.push_back(std::string(group.spec->id.view()) + " " + std::to_string(group.count.total) +
                    "/" + std::to_string(group.count.unread) + " " +
                    std::to_string(group.days.size()));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(g->total, (orvel_api::mail::Count{5, 3}));
    EXPECT_EQ(g->facets.size(), 5u);
    ASSERT_EQ(g->days.size(), 2u);
    EXPECT_EQ(g->days.at(p.today), (orvel_api::mail::Count{3, 2}));
    EXPECT_EQ(g->days.at(p.today - testing::kDayMs), (orvel_api::mail::Count{2, 1}));
  }

  for (PresetId preset : {PresetId::Triage, PresetId::List, PresetId::Classic}) {
    SCOPED_TRACE(preset.spec().name.view());
    orvel_api::list::ViewQuery q;
    q.preset = preset;
    auto g = groups(p.store(), q, scope);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), Fault(Fault::Invalid{}));
  }
}

TEST(ListGroups, EmptyScopeHasEmptyGroups) {
  ListProfile p;
  auto scope = p.scope();
  orvel_api::list::ViewQuery q;
  q.preset = PresetId::Column;
  auto g = groups(p.store(), q, scope);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->groups.size(), 7u);
  EXPECT_TRUE(g->facets.empty());
  EXPECT_TRUE(g->days.empty());
  EXPECT_EQ(g->total, (orvel_api::mail::Count{}));
  for (const auto& group : g->groups) EXPECT_TRUE(group.facets.empty());
}

}  // namespace groups_test
}  // namespace orvel_engine::list
