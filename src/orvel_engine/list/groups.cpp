#include "orvel_engine/list/groups.hpp"

#include <array>
#include <utility>

#include "orvel_store/error.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/projection/tallies.hpp"

namespace orvel_engine::list {

namespace {

void add_count(orvel_api::mail::Count& to, const orvel_api::mail::Count& c) {
  to.total += c.total;
  to.unread += c.unread;
}

void add_bin(std::set<Facet>& facets, orvel_api::mail::Count& count, Days& days,
             const orvel_store::projection::Bin& bin) {
  facets.insert(bin.facet);
  add_count(count, bin.count);
  add_count(days[bin.day], bin.count);
}

}  // namespace

orvel_core::model::Category kind_number(std::string_view kind) {
  using orvel_core::model::Category;
  static constexpr std::array<std::pair<std::string_view, Category>, 6> kKinds{{
      {"Receipts", Category::Receipts},
      {"Deliveries", Category::Deliveries},
      {"Newsletters", Category::Newsletters},
      {"Notifications", Category::Notifications},
      {"Promotions", Category::Promotions},
      {"Social", Category::Social},
  }};
  for (const auto& [text, category] : kKinds)
    if (text == kind) return category;
  return Category::People;
}

std::optional<std::size_t> section(orvel_core::views::PresetId preset, const Facet& facet) {
  const auto sections = preset.spec().sections;
  const auto kind = kind_number(facet.kind);
  for (std::size_t i = 0; i < sections.size(); ++i)
    if (sections[i].query.matches_facets(kind, facet.team, facet.invite, facet.unread)) return i;
  return std::nullopt;
}

orvel_core::Result<Groups, Fault> groups(orvel_store::Store& store,
                                         const orvel_api::list::ViewQuery& query,
                                         const orvel_store::projection::ListScope& scope) {
  const orvel_core::views::PresetId preset = query.preset;
  if (!preset.is_layout()) return orvel_core::Err(Fault(Fault::Invalid{}));
  Groups out;
  for (const auto& spec : preset.spec().sections) out.groups.push_back(Group{&spec, {}, {}, {}});
  auto bins = store.read_model().bins(scope);
  if (!bins) return orvel_core::Err(orvel_store::to_fault(bins.error()));
  for (const auto& bin : *bins) {
    add_bin(out.facets, out.total, out.days, bin);
    if (auto at = section(preset, bin.facet)) {
      Group& g = out.groups[*at];
      add_bin(g.facets, g.count, g.days, bin);
    }
  }
  return out;
}

std::optional<std::vector<Facet>> filter(const std::set<Facet>& group,
                                         const std::set<Facet>& all) {
  if (group == all) return std::nullopt;
  return std::vector<Facet>(group.begin(), group.end());
}

}  // namespace orvel_engine::list
