#include "orvel_core/views.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <string_view>

#include "orvel_core/json/record.hpp"

namespace orvel_core::views {

namespace {

using model::Category;

// The names a preset is read by: every preset's own, and "calm" for Column.
enum class PresetName : uint8_t {
  Calm,
  Column,
  Triage,
  List,
  Classic,
  Runway,
  Editorial,
  Shelf,
  Splits
};
BOOST_DESCRIBE_ENUM(PresetName, Calm, Column, Triage, List, Classic, Runway, Editorial, Shelf,
                    Splits)

}  // namespace
}  // namespace orvel_core::views

template <>
inline constexpr std::array<std::string_view, 9>
    orvel_core::json::enum_texts<orvel_core::views::PresetName> = {
        "calm", "column", "triage", "list", "classic", "runway", "editorial", "shelf", "splits"};

namespace orvel_core::views {

namespace {

template <class Src>
bool read_preset(Src& s, PresetId& out) {
  PresetName name{};
  if (!json::read(s, name)) return false;
  out = name == PresetName::Calm ? PresetId::Column
                                 : static_cast<PresetId::Value>(static_cast<uint8_t>(name) - 1);
  return true;
}

constexpr Category kPeople[] = {Category::People};
constexpr Category kReceipts[] = {Category::Receipts};
constexpr Category kDeliveries[] = {Category::Deliveries};
constexpr Category kNewsletters[] = {Category::Newsletters};
constexpr Category kNotifications[] = {Category::Notifications};
constexpr Category kPromotions[] = {Category::Promotions};
constexpr Category kSocial[] = {Category::Social};
constexpr Category kReceiptsAndDeliveries[] = {Category::Receipts, Category::Deliveries};

constexpr Query only(std::span<const Category> categories) {
  return Query{categories, {}, {}, {}};
}

// The category stacks that Column, Shelf and Editorial share.
constexpr SectionSpec kStackReceipts{only(kReceipts), "receipts", "Receipts", Kept("Stacks"), true};
constexpr SectionSpec kStackDeliveries{only(kDeliveries), "deliveries", "Deliveries",
                                       Kept("Stacks"), true};
constexpr SectionSpec kStackNewsletters{only(kNewsletters), "newsletters", "Newsletters",
                                        Kept("Stacks"), true};
constexpr SectionSpec kStackNotifications{only(kNotifications), "notifications", "Notifications",
                                          Kept("Stacks"), true};
constexpr SectionSpec kStackPromotions{only(kPromotions), "promotions", "Promotions",
                                       Kept("Stacks"), true};
constexpr SectionSpec kStackSocial{only(kSocial), "social", "Social", Kept("Stacks"), true};

constexpr SectionSpec kColumnSections[] = {
    {only(kPeople), "attention", "Needs your attention", Kept("Needs your attention"), false},
    kStackReceipts,
    kStackDeliveries,
    kStackNewsletters,
    kStackNotifications,
    kStackPromotions,
    kStackSocial,
};

constexpr SectionSpec kTriageSections[] = {
    {{kPeople, false, false, {}}, "important", "Important", {}, false},
    {{kPeople, true, false, {}}, "team", "Team", {}, false},
    {{{}, {}, true, {}}, "calendar", "Calendar", {}, false},
    {only(kNotifications), "updates", "Updates", {}, false},
    {only(kReceiptsAndDeliveries), "receipts", "Receipts", {}, false},
    {only(kNewsletters), "news", "News", {}, false},
    {{}, "other", "Other", {}, false},
};

constexpr SectionSpec kRunwaySections[] = {
    {{kPeople, {}, false, {}}, "important", "Important", {}, false},
    {{{}, {}, true, {}}, "calendar", "Calendar", {}, false},
    {only(kNotifications), "updates", "Updates", {}, false},
    {only(kReceiptsAndDeliveries), "receipts", "Receipts", {}, false},
    {only(kNewsletters), "news", "News", {}, false},
    {{}, "other", "Other", {}, false},
};

constexpr SectionSpec kEditorialSections[] = {
    {{kPeople, {}, {}, true}, "new", "New for you", Kept("New for you"), false},
    kStackReceipts,
    kStackDeliveries,
    kStackNewsletters,
    kStackNotifications,
    kStackPromotions,
    kStackSocial,
    {{kPeople, {}, {}, false}, "seen", "Previously seen", Kept("Previously seen"), false},
};

constexpr SectionSpec kSplitsSections[] = {
    {only(kPeople), "important", "Important", {}, false},
    {{kNewsletters, {}, {}, true}, "feed", "Feed", {}, false},
    {{}, "other", "Other", {}, false},
};

bool matches(const std::optional<bool>& want, bool have) {
  return !want || *want == have;
}

}  // namespace

bool json_read(json::TextSource& s, PresetId& out) {
  return read_preset(s, out);
}
bool json_read(json::ValueSource& s, PresetId& out) {
  return read_preset(s, out);
}

bool Query::matches_facets(Category category, bool card_team, bool card_invite,
                           bool card_unread) const noexcept {
  if (categories &&
      std::find(categories->begin(), categories->end(), category) == categories->end())
    return false;
  return matches(team, card_team) && matches(invite, card_invite) && matches(unread, card_unread);
}

const SectionSpec* PresetSpec::section_for(Category category, bool team, bool invite,
                                           bool unread) const noexcept {
  for (const SectionSpec& section : sections)
    if (section.query.matches_facets(category, team, invite, unread)) return &section;
  return nullptr;
}

constinit const PresetSpec COLUMN{"Column", kColumnSections, 0, false};
constinit const PresetSpec TRIAGE{"Triage", kTriageSections, 1, false};
constinit const PresetSpec LIST{"List", {}, 2, true};
constinit const PresetSpec CLASSIC{"Classic", {}, 2, false};
constinit const PresetSpec RUNWAY{"Runway", kRunwaySections, 1, false};
constinit const PresetSpec EDITORIAL{"Editorial", kEditorialSections, 0, false};
constinit const PresetSpec SHELF{"Shelf", kColumnSections, 3, true};
constinit const PresetSpec SPLITS{"Splits", kSplitsSections, 1, true};

const PresetSpec& PresetId::spec() const noexcept {
  static constexpr const PresetSpec* kByNumber[] = {&COLUMN, &TRIAGE,    &LIST,  &CLASSIC,
                                                    &RUNWAY, &EDITORIAL, &SHELF, &SPLITS};
  const auto i = static_cast<std::size_t>(v_);
  return *kByNumber[i < std::size(kByNumber) ? i : 0];
}

}  // namespace orvel_core::views
