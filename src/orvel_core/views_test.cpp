#include "orvel_core/views.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_core::views {
namespace {

using model::Category;

constexpr std::string_view kNineNames =
    "expected one of `calm`, `column`, `triage`, `list`, `classic`, `runway`, `editorial`, "
    "`shelf`, `splits`";

TEST(PresetId, ReadsEveryNameFromTextAndValue) {
  struct Case {
    std::string_view in;
    PresetId want;
  };
  const std::vector<Case> cases = {
      {R"("calm")", PresetId::Column},          {R"("column")", PresetId::Column},
      {R"("triage")", PresetId::Triage},        {R"("list")", PresetId::List},
      {R"("classic")", PresetId::Classic},      {R"("runway")", PresetId::Runway},
      {R"("editorial")", PresetId::Editorial},  {R"("shelf")", PresetId::Shelf},
      {R"("splits")", PresetId::Splits},        {R"({"calm":null})", PresetId::Column},
      {R"({"splits":null})", PresetId::Splits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = json::from_text<PresetId>(c.in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.want);
    auto v = json::from_value<PresetId>(*json::parse(c.in));
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, c.want);
  }
}

TEST(PresetId, RefusesOtherNames) {
  struct Case {
    std::string_view in;
    std::string text;
    std::string value;
  };
  const std::vector<Case> cases = {
      {R"("Column")",
       "unknown variant `Column`, " + std::string(kNineNames) + " at line 1 column 8",
       "unknown variant `Column`, " + std::string(kNineNames)},
      {R"({"Calm":null})",
       "unknown variant `Calm`, " + std::string(kNineNames) + " at line 1 column 7",
       "unknown variant `Calm`, " + std::string(kNineNames)},
      {R"({"calm":"x"})", "invalid type: string \"x\", expected unit at line 1 column 11",
       "invalid type: string \"x\", expected unit"},
      {R"(0)", "expected value at line 1 column 1",
       "invalid type: integer `0`, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = json::from_text<PresetId>(c.in);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), c.text);
    auto v = json::from_value<PresetId>(*json::parse(c.in));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), c.value);
  }
}

TEST(PresetId, NumbersLayoutsAndDefinitions) {
  struct Case {
    PresetId id;
    int number;
    bool layout;
    const PresetSpec* preset;
    std::string_view name;
    int mode;
    bool tabs;
    std::size_t sections;
  };
  const std::vector<Case> cases = {
      {PresetId::Column, 0, true, &COLUMN, "Column", 0, false, 7},
      {PresetId::Triage, 1, false, &TRIAGE, "Triage", 1, false, 7},
      {PresetId::List, 2, false, &LIST, "List", 2, true, 0},
      {PresetId::Classic, 3, false, &CLASSIC, "Classic", 2, false, 0},
      {PresetId::Runway, 4, true, &RUNWAY, "Runway", 1, false, 6},
      {PresetId::Editorial, 5, true, &EDITORIAL, "Editorial", 0, false, 8},
      {PresetId::Shelf, 6, true, &SHELF, "Shelf", 3, true, 7},
      {PresetId::Splits, 7, true, &SPLITS, "Splits", 1, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.id.number(), c.number);
    EXPECT_EQ(c.id.is_layout(), c.layout);
    EXPECT_EQ(&c.id.spec(), c.preset);
    EXPECT_EQ(c.preset->name, c.name);
    EXPECT_EQ(c.preset->layout, c.mode);
    EXPECT_EQ(c.preset->tabs, c.tabs);
    EXPECT_EQ(c.preset->sections.size(), c.sections);
  }
  EXPECT_EQ(PresetId().number(), 0);
}

// "id|title|heading|stack", with "-" for no heading.
std::vector<std::string> outline(const PresetSpec& p) {
  std::vector<std::string> out;
  for (const auto& s : p.sections)
    out.push_back(s.id.str() + "|" + s.title.str() + "|" + (s.heading ? s.heading->str() : "-") +
                  "|" + (s.stack ? "stack" : "rows"));
  return out;
}

TEST(PresetSpec, SectionsInOrder) {
  const std::vector<std::string> column = {
      "attention|Needs your attention|Needs your attention|rows",
      "receipts|Receipts|Stacks|stack",
      "deliveries|Deliveries|Stacks|stack",
      "newsletters|Newsletters|Stacks|stack",
      "notifications|Notifications|Stacks|stack",
      "promotions|Promotions|Stacks|stack",
      "social|Social|Stacks|stack",
  };
  struct Case {
    const PresetSpec* preset;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {&COLUMN, column},
      {&SHELF, column},
      {&TRIAGE,
       {"important|Important|-|rows", "team|Team|-|rows", "calendar|Calendar|-|rows",
        "updates|Updates|-|rows", "receipts|Receipts|-|rows", "news|News|-|rows",
        "other|Other|-|rows"}},
      {&RUNWAY,
       {"important|Important|-|rows", "calendar|Calendar|-|rows", "updates|Updates|-|rows",
        "receipts|Receipts|-|rows", "news|News|-|rows", "other|Other|-|rows"}},
      {&EDITORIAL,
       {"new|New for you|New for you|rows", column[1], column[2], column[3], column[4], column[5],
        column[6], "seen|Previously seen|Previously seen|rows"}},
      {&SPLITS, {"important|Important|-|rows", "feed|Feed|-|rows", "other|Other|-|rows"}},
      {&LIST, {}},
      {&CLASSIC, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset->name.str());
    EXPECT_EQ(outline(*c.preset), c.want);
  }
}

// "categories/team/invite/unread" of a query, "-" for an absent filter.
std::string filters(const Query& q) {
  std::string out;
  if (!q.categories) {
    out = "-";
  } else {
    for (Category c : *q.categories) out += (out.empty() ? "" : ",") + std::string(model::name(c));
  }
  for (const auto* f : {&q.team, &q.invite, &q.unread}) out += *f ? (**f ? "/yes" : "/no") : "/-";
  return out;
}

TEST(PresetSpec, SectionFilters) {
  struct Case {
    const PresetSpec* preset;
    std::vector<std::string> want;
  };
  const std::vector<std::string> column = {
      "People/-/-/-",        "Receipts/-/-/-",   "Deliveries/-/-/-", "Newsletters/-/-/-",
      "Notifications/-/-/-", "Promotions/-/-/-", "Social/-/-/-"};
  const std::vector<Case> cases = {
      {&COLUMN, column},
      {&SHELF, column},
      {&TRIAGE,
       {"People/no/no/-", "People/yes/no/-", "-/-/yes/-", "Notifications/-/-/-",
        "Receipts,Deliveries/-/-/-", "Newsletters/-/-/-", "-/-/-/-"}},
      {&RUNWAY,
       {"People/-/no/-", "-/-/yes/-", "Notifications/-/-/-", "Receipts,Deliveries/-/-/-",
        "Newsletters/-/-/-", "-/-/-/-"}},
      {&EDITORIAL,
       {"People/-/-/yes", column[1], column[2], column[3], column[4], column[5], column[6],
        "People/-/-/no"}},
      {&SPLITS, {"People/-/-/-", "Newsletters/-/-/yes", "-/-/-/-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset->name.str());
    std::vector<std::string> got;
    for (const auto& s : c.preset->sections) got.push_back(filters(s.query));
    EXPECT_EQ(got, c.want);
  }
}

TEST(Query, MatchesFacets) {
  constexpr Category people[] = {Category::People};
  constexpr Category none[1] = {};
  struct Case {
    std::string_view name;
    Query query;
    Category category;
    bool team, invite, unread;
    bool want;
  };
  const std::vector<Case> cases = {
      {"no filters match anything", {}, Category::Social, true, true, true, true},
      {"category in the list", {people, {}, {}, {}}, Category::People, false, false, false, true},
      {"category not in the list",
       {people, {}, {}, {}},
       Category::Receipts,
       false,
       false,
       false,
       false},
      {"an empty list matches nothing",
       {std::span<const Category>(none, 0), {}, {}, {}},
       Category::People,
       false,
       false,
       false,
       false},
      {"team required and set", {{}, true, {}, {}}, Category::People, true, false, false, true},
      {"team required and unset", {{}, true, {}, {}}, Category::People, false, false, false, false},
      {"no team required and set",
       {{}, false, {}, {}},
       Category::People,
       true,
       false,
       false,
       false},
      {"invite required", {{}, {}, true, {}}, Category::Promotions, false, true, false, true},
      {"no invite required but one held",
       {{}, {}, false, {}},
       Category::People,
       false,
       true,
       false,
       false},
      {"unread required and read",
       {{}, {}, {}, true},
       Category::People,
       false,
       false,
       false,
       false},
      {"read required and read", {{}, {}, {}, false}, Category::People, false, false, false, true},
      {"all four hold", {people, true, false, true}, Category::People, true, false, true, true},
      {"one of four fails",
       {people, true, false, true},
       Category::People,
       true,
       false,
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.query.matches_facets(c.category, c.team, c.invite, c.unread), c.want);
  }
}

TEST(PresetSpec, CardsBelongToTheFirstMatchingSection) {
  struct Case {
    std::string_view name;
    const PresetSpec* preset;
    Category category;
    bool team, invite, unread;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"triage: a team invitation goes to the calendar", &TRIAGE, Category::People, true, true,
       false, "calendar"},
      {"triage: plain people mail is important", &TRIAGE, Category::People, false, false, false,
       "important"},
      {"triage: team mail", &TRIAGE, Category::People, true, false, true, "team"},
      {"triage: deliveries are receipts", &TRIAGE, Category::Deliveries, false, false, false,
       "receipts"},
      {"triage: promotions fall to other", &TRIAGE, Category::Promotions, false, false, false,
       "other"},
      {"runway: team mail is important", &RUNWAY, Category::People, true, false, false,
       "important"},
      {"runway: an invitation from people", &RUNWAY, Category::People, false, true, false,
       "calendar"},
      {"editorial: unread people mail is new", &EDITORIAL, Category::People, false, false, true,
       "new"},
      {"editorial: read people mail was seen", &EDITORIAL, Category::People, false, false, false,
       "seen"},
      {"editorial: receipts whatever the flags", &EDITORIAL, Category::Receipts, true, true, true,
       "receipts"},
      {"splits: unread newsletters are the feed", &SPLITS, Category::Newsletters, false, false,
       true, "feed"},
      {"splits: read newsletters are other", &SPLITS, Category::Newsletters, false, false, false,
       "other"},
      {"column: social", &COLUMN, Category::Social, false, false, false, "social"},
      {"list has no sections", &LIST, Category::People, false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SectionSpec* s = c.preset->section_for(c.category, c.team, c.invite, c.unread);
    EXPECT_EQ(s ? s->id.view() : std::string_view(), c.want);
  }
  // Every category finds a section in every layout preset.
  for (const PresetSpec* p : {&COLUMN, &RUNWAY, &EDITORIAL, &SHELF, &SPLITS, &TRIAGE})
    for (int c = 0; c < 7; ++c)
      for (int flags = 0; flags < 8; ++flags)
        EXPECT_NE(p->section_for(static_cast<Category>(c), flags & 1, flags & 2, flags & 4),
                  nullptr)
            << p->name << " " << c << " " << flags;
}

}  // namespace
}  // namespace orvel_core::views
