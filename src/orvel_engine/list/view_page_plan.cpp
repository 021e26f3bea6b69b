#include "orvel_engine/list/view_page_plan.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "orvel_engine/list/buckets.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/projection/page_addresses.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/reading/reader_reads.hpp"

namespace orvel_engine::list {

namespace {

using orvel_api::list::Row;
using orvel_core::views::PresetId;
using orvel_domain::statics::Kept;

// A column section of this many conversations or more shows its newest
// eight and a More row for the rest.
constexpr std::uint64_t kColumnShown = 8;
constexpr std::uint64_t kColumnFold = 10;

struct ScopeTitle {
  std::string_view scope;
  std::string_view title;
};
constexpr std::array<ScopeTitle, 5> kScopes{{
    {"@inboxes", "Inbox"},
    {"@starred", "Starred"},
    {"@drafts", "Drafts"},
    {"@sent", "Sent"},
    {"@live", "All mail"},
}};


Segment range(std::optional<std::vector<Facet>> filter, Window window, std::uint64_t count,
              std::optional<Kept> stack = std::nullopt) {
  Segment s;
  s.filter = std::move(filter);
  s.window = window;
  s.count = count;
  s.stack = stack;
  return s;
}

Segment fixed(Row row, std::optional<std::vector<Facet>> filter = std::nullopt,
              std::uint64_t count = 0) {
  Segment s;
  s.row = std::move(row);
  s.filter = std::move(filter);
  s.count = count;
  return s;
}

// A day heading and a range per bucket of `days`, newest first.
orvel_core::Result<void, Fault> day_plan(orvel_store::Store& store,
                                         const orvel_store::projection::ListScope& scope,
                                         const orvel_core::time::LocalClock& clock, const Days& days,
                                         const std::optional<std::vector<Facet>>& filter,
                                         std::vector<Segment>& out) {
  ORVEL_TRY_ASSIGN(auto bs, buckets(store, scope, filter, clock, days));
  for (const auto& b : bs) {
    out.push_back(fixed(day_heading(b, b.count)));
    out.push_back(range(filter, std::pair{b.start, b.end}, b.count));
  }
  return {};
}

std::uint64_t& heading_count(Segment& s) { return std::get<Row::Heading>(s.row->v).count; }

// Sections mode with sections on: per non-empty section its heading, then
// its stack or its conversations.
orvel_core::Result<void, Fault> section_plan(orvel_store::Store& store,
                                             const orvel_api::list::ViewQuery& query,
                                             const orvel_store::projection::ListScope& scope,
                                             const Groups& groups, bool archivable,
                                             std::vector<Segment>& out) {
  const bool column = query.preset == PresetId::Column;
  std::optional<std::string_view> last_heading;
  std::optional<std::size_t> heading_at;
  for (const auto& g : groups.groups) {
    if (g.count.total == 0) continue;
    const std::string_view text = g.spec->heading ? g.spec->heading->view() : g.spec->title.view();
    if (last_heading != text) {
      out.push_back(fixed(heading(text)));
      last_heading = text;
      heading_at = out.size() - 1;
    }
    heading_count(out[*heading_at]) += g.spec->stack ? 1 : g.count.total;
    auto own = filter(g.facets, groups.facets);
    if (g.spec->stack) {
      ORVEL_TRY_ASSIGN(auto st, stack(store, scope, g, archivable));
      out.push_back(fixed(Row::Stack{std::move(st)}, own, g.count.total));
      continue;
    }
    if (g.count.total < kColumnFold || !column || query.route.more) {
      out.push_back(range(std::move(own), std::nullopt, g.count.total));
      continue;
    }
    auto newest = store.read_model().segment(scope, own, std::nullopt, 0, kColumnShown, query.unread_only);
    if (!newest) return orvel_core::Err(orvel_store::to_fault(newest.error()));
    if (newest->size() != kColumnShown) return orvel_core::Err(Fault(Fault::Stale{}));
    std::uint64_t unread = 0;
    for (const auto& [card, fresh] : *newest) unread += fresh;
    Segment shown = range(own, std::nullopt, kColumnShown);
    shown.cards = std::move(*newest);
    out.push_back(std::move(shown));
    const orvel_api::mail::Count hidden{g.count.total - kColumnShown,
                                        g.count.unread > unread ? g.count.unread - unread : 0};
    out.push_back(fixed(Row::More{g.spec->id, hidden}, std::move(own)));
  }
  return {};
}

// Shelf mode with sections on: day buckets of every unstacked section
// together, each stack filed under the day of its newest conversation.
orvel_core::Result<void, Fault> shelf_plan(orvel_store::Store& store,
                                           const orvel_api::list::ViewQuery& query,
                                           const orvel_core::time::LocalClock& clock,
                                           const orvel_store::projection::ListScope& scope,
                                           const Groups& groups, bool archivable,
                                           std::vector<Segment>& out) {
  std::set<Facet> facets;
  Days days;
  struct Shelved {
    orvel_api::list::Stack stack;
    std::optional<std::vector<Facet>> filter;
  };
  std::vector<Shelved> stacks;
  for (const auto& g : groups.groups) {
    if (!g.spec->stack) {
      facets.insert(g.facets.begin(), g.facets.end());
      for (const auto& [day, c] : g.days) {
        days[day].total += c.total;
        days[day].unread += c.unread;
      }
    } else if (g.count.total != 0) {
      ORVEL_TRY_ASSIGN(auto st, stack(store, scope, g, archivable));
      stacks.push_back({std::move(st), filter(g.facets, groups.facets)});
    }
  }
  for (const auto& s : stacks) days.try_emplace(tally_day(groups.days, clock.offset_s, s.stack.newest));
  std::stable_sort(stacks.begin(), stacks.end(), [](const Shelved& a, const Shelved& b) {
    return a.stack.newest > b.stack.newest;
  });
  const auto merged = filter(facets, groups.facets);
  ORVEL_TRY_ASSIGN(auto bs, buckets(store, scope, merged, clock, days));
  for (const auto& b : bs) {
    const auto in = [&](const Shelved& s) { return s.stack.newest >= b.start && s.stack.newest < b.end; };
    const auto shelved = static_cast<std::uint64_t>(std::count_if(stacks.begin(), stacks.end(), in));
    out.push_back(fixed(day_heading(b, b.count + shelved)));
    out.push_back(range(merged, std::pair{b.start, b.end}, b.count));
    for (const auto& s : stacks) {
      if (!in(s)) continue;
      out.push_back(fixed(Row::Stack{s.stack}, s.filter, s.stack.count.total));
      const auto& open = query.route.open;
      if (std::find(open.begin(), open.end(), s.stack.id) != open.end())
        out.push_back(range(s.filter, std::nullopt, s.stack.count.total, s.stack.id));
    }
  }
  return {};
}

}  // namespace

orvel_core::Result<Plan, Fault> plan(orvel_store::Store& store,
                                     const orvel_api::list::ViewQuery& query,
                                     const orvel_core::time::LocalClock& clock,
                                     const orvel_store::projection::ListScope& scope,
                                     std::string_view name, bool flat) {
  ORVEL_TRY_ASSIGN(const Groups groups, list::groups(store, query, scope));
  auto accounts = store.reader_reads().shown_accounts();
  if (!accounts) return orvel_core::Err(orvel_store::to_fault(accounts.error()));
  const bool archivable = std::all_of(accounts->begin(), accounts->end(),
                                      [](const auto& a) { return a.kind == "synthetic"; });
  Plan out;
  ORVEL_TRY_ASSIGN(out.owners, owners(store, *accounts));

  const auto& route = query.route;
  bool inbox = false;
  if (std::holds_alternative<orvel_core::mailbox::MailScope::Inboxes>(route.scope.v)) {
    out.title = "All inboxes";
  } else if (std::holds_alternative<orvel_core::mailbox::MailScope::Starred>(route.scope.v)) {
    out.title = "Starred";
  } else if (auto known = std::find_if(kScopes.begin(), kScopes.end(),
                                       [&](const ScopeTitle& s) { return s.scope == name; });
             known != kScopes.end()) {
    out.title = known->title;
  } else {
    auto box = store.read_model().scope_box(name);
    if (!box) return orvel_core::Err(orvel_store::to_fault(box.error()));
    if (!*box) return orvel_core::Err(Fault(Fault::Invalid{}));
    if ((*box)->role == "inbox") {
      auto owner = std::find_if(accounts->begin(), accounts->end(),
                                [&](const auto& a) { return a.id == (*box)->account; });
      if (owner == accounts->end()) return orvel_core::Err(Fault(Fault::Invalid{}));
      out.title = owner->name + " inbox";
      inbox = true;
    } else {
      out.title = (*box)->name;
    }
    out.outgoing = (*box)->role == "sent" || (*box)->role == "drafts";
  }
  out.outgoing = out.outgoing || name == "@sent" || name == "@drafts";
  inbox = inbox || name == "@inboxes";
  const bool sections_on = inbox && !route.all;

  for (const auto& g : groups.groups) out.sections.push_back({g.spec->id, g.spec->title, g.count});
  out.count = groups.total;

  auto& entries = out.entries;
  const PresetId preset = query.preset;
  if (query.unread_only && !flat) {
    entries.push_back(range(std::nullopt, std::nullopt, out.outgoing ? 0 : groups.total.unread));
  } else if (preset == PresetId::Column || preset == PresetId::Editorial) {
    const auto opened =
        route.stack ? std::find_if(groups.groups.begin(), groups.groups.end(),
                                   [&](const Group& g) { return g.spec->id == *route.stack; })
                    : groups.groups.end();
    if (opened != groups.groups.end()) {
      out.title = std::string(opened->spec->title.view());
      out.count = opened->count;
      ORVEL_TRY(day_plan(store, scope, clock, opened->days, filter(opened->facets, groups.facets),
                         entries));
    } else if (!sections_on) {
      if (route.all && inbox) out.title = "All";
      ORVEL_TRY(day_plan(store, scope, clock, groups.days, std::nullopt, entries));
    } else {
      if (name == "@inboxes") out.title = "Inbox";
      ORVEL_TRY(section_plan(store, query, scope, groups, archivable, entries));
    }
  } else if (preset == PresetId::Runway || preset == PresetId::Splits) {
    const bool splits = preset == PresetId::Splits;
    if (sections_on) {
      for (const auto& g : groups.groups) out.tabs.push_back({g.spec->id, g.spec->title, g.count.unread});
      auto active = groups.groups.end();
      if (route.tab)
        active = std::find_if(groups.groups.begin(), groups.groups.end(),
                              [&](const Group& g) { return g.spec->id == *route.tab; });
      if (active == groups.groups.end() && splits)
        active = std::find_if(groups.groups.begin(), groups.groups.end(),
                              [](const Group& g) { return g.count.total != 0; });
      if (active == groups.groups.end()) active = groups.groups.begin();
      if (active != groups.groups.end()) {
        out.active_tab = active->spec->id;
        out.count = active->count;
        auto own = filter(active->facets, groups.facets);
        if (flat) {
          entries.push_back(range(std::move(own), std::nullopt,
                                  query.unread_only ? active->count.unread : active->count.total));
        } else if (splits) {
          ORVEL_TRY(day_plan(store, scope, clock, active->days, own, entries));
        } else {
          entries.push_back(range(std::move(own), std::nullopt, active->count.total));
        }
      }
    } else if (splits) {
      ORVEL_TRY(day_plan(store, scope, clock, groups.days, std::nullopt, entries));
    } else {
      entries.push_back(range(std::nullopt, std::nullopt, groups.total.total));
    }
  } else if (sections_on) {  // shelf
    ORVEL_TRY(shelf_plan(store, query, clock, scope, groups, archivable, entries));
  } else {
    ORVEL_TRY(day_plan(store, scope, clock, groups.days, std::nullopt, entries));
  }
  if (out.outgoing) out.count.unread = 0;
  return out;
}

}  // namespace orvel_engine::list
