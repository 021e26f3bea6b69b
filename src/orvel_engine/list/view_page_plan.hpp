#pragma once

// The plan of a whole list view: its fixed rows and conversation ranges in
// order, laid out from the tallies, with what the page needs to know of the
// scope. Internal to view_page.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel_api/list_page.hpp"
#include "orvel_api/list_view.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/list/groups.hpp"
#include "orvel_engine/list/rows.hpp"
#include "orvel_store/projection/cards.hpp"

namespace orvel_engine::list {

using Window = std::optional<std::pair<std::int64_t, std::int64_t>>;

// One entry of the plan: a fixed row (Heading, Stack or More), or a range of
// conversations under one facet filter and time window.
struct Segment {
  std::optional<orvel_api::list::Row> row;
  std::optional<std::vector<Facet>> filter;  // a Stack or More row: its section's filter
  Window window;
  std::uint64_t count = 0;  // a range's conversations; a Stack row: its total
  std::optional<orvel_domain::statics::Kept> stack;  // a range of an opened stack's members
  std::optional<orvel_store::projection::Page> cards;  // conversations already fetched

  std::uint64_t rows() const { return row ? 1 : count; }
  bool is_heading() const {
    return row && std::holds_alternative<orvel_api::list::Row::Heading>(row->v);
  }
};

// What the plan says of the scope beside its entries.
struct Plan {
  std::vector<Segment> entries;
  std::string title;
  orvel_api::mail::Count count;
  std::vector<orvel_api::list::Section> sections;
  std::vector<orvel_core::list::Tab> tabs;
  std::optional<orvel_domain::statics::Kept> active_tab;
  bool outgoing = false;  // a sent or drafts scope
  Owners owners;
};

// The plan of `query` over the resolved `scope` named `name`.
orvel_core::Result<Plan, Fault> plan(orvel_store::Store& store,
                                     const orvel_api::list::ViewQuery& query,
                                     const orvel_core::time::LocalClock& clock,
                                     const orvel_store::projection::ListScope& scope,
                                     std::string_view name, bool flat);

}  // namespace orvel_engine::list
