#pragma once

// A scope's day tallies sorted into the sections of a view preset. Built on
// the calling query thread inside its read snapshot; writes nothing.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "orvel_api/fault.hpp"
#include "orvel_api/list_view.hpp"
#include "orvel_api/mail_box.hpp"
#include "orvel_core/model.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/views.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/projection/projection.hpp"

namespace orvel_engine::list {

using orvel_api::fault::Fault;
using orvel_store::projection::Facet;

// Conversations per tally day start (ms, as the tallies store it).
using Days = std::map<std::int64_t, orvel_api::mail::Count>;

// One section of a preset with what the scope holds of it.
struct Group {
  const orvel_core::views::SectionSpec* spec = nullptr;  // from the preset's static table
  orvel_api::mail::Count count;
  std::set<Facet> facets;
  Days days;
};

// The groups of every section in preset order, with the whole scope's facets,
// days and count (bins no section takes count there only).
struct Groups {
  std::vector<Group> groups;
  std::set<Facet> facets;
  Days days;
  orvel_api::mail::Count total;
};

// The kind a section query matches for a facet's kind text; any text that
// names no category reads as People.
orvel_core::model::Category kind_number(std::string_view kind);

// The index of the preset's first section that takes the facet, or none.
std::optional<std::size_t> section(orvel_core::views::PresetId preset, const Facet& facet);

// The scope's bins sorted into the sections of the query's preset. Invalid for
// a preset whose pages are not built as sections.
orvel_core::Result<Groups, Fault> groups(orvel_store::Store& store,
                                         const orvel_api::list::ViewQuery& query,
                                         const orvel_store::projection::ListScope& scope);

// The facet filter of a group: none when it holds every facet of the scope
// (every conversation passes), else its facets in set order.
std::optional<std::vector<Facet>> filter(const std::set<Facet>& group,
                                         const std::set<Facet>& all);

}  // namespace orvel_engine::list
