#pragma once

// The request for one page of a conversation list view. Input only: read from
// JSON (object or array form) or built by the command line; never written as
// JSON. Reading checks JSON types only; the page builder applies the meaning
// (layout presets, row bounds, revisions, cursors).

#include <cstdint>
#include <optional>
#include <string>

#include "orvel_core/json/describe.hpp"
#include "orvel_core/list.hpp"
#include "orvel_core/views.hpp"

namespace orvel_api::list {

struct ViewQuery {
  orvel_core::views::PresetId preset;  // "column" reads as calm
  orvel_core::list::Route route;
  bool unread_only = false;
  bool passive = false;  // served by the background query thread
  uint64_t epoch = 0;    // the client's own number, echoed by the page and its cursor
  std::optional<std::string> after;  // the previous page's `next`; none for the first page
  uint64_t limit = 0;
  std::optional<uint64_t> at_revision;  // build the page at exactly this revision

  // A missing flag reads as false, but null is refused for it.
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"unread_only", {}, orvel_core::json::Presence::Defaulted},
      {"passive", {}, orvel_core::json::Presence::Defaulted}};

  bool operator==(const ViewQuery&) const = default;
};
ORVEL_RECORD(ViewQuery, preset, route, unread_only, passive, epoch, after, limit, at_revision)

}  // namespace orvel_api::list
