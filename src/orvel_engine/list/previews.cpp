#include "orvel_engine/list/previews.hpp"

#include <algorithm>
#include <set>

#include "orvel_engine/list/groups.hpp"
#include "orvel_engine/list/rows.hpp"
#include "orvel_engine/list/summaries.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/reading/reader_reads.hpp"

namespace orvel_engine::list {

namespace {

using orvel_api::fault::Fault;
using orvel_core::Err;

// The group of the stacked section `stack`; Invalid when the preset has no
// such stacked section.
orvel_core::Result<const Group*, Fault> stack_group(const Groups& groups, std::string_view stack) {
  auto found = std::find_if(groups.groups.begin(), groups.groups.end(), [&](const Group& g) {
    return g.spec != nullptr && g.spec->stack && std::string_view(g.spec->id) == stack;
  });
  if (found == groups.groups.end()) return Err(Fault(Fault::Invalid{}));
  return &*found;
}

orvel_core::Result<orvel_store::projection::ListScope, Fault> resolve(orvel_store::Store& store,
                                                                      const std::string& name,
                                                                      std::int64_t now_ms) {
  auto scope = store.read_model().list_scope(name, now_ms);
  if (!scope) return Err(orvel_store::to_fault(scope.error()));
  return std::move(*scope);
}

}  // namespace

std::string scope_name(const orvel_core::list::Route& route) {
  using orvel_core::mailbox::MailScope;
  if (std::holds_alternative<MailScope::Inboxes>(route.scope.v)) return "@inboxes";
  if (std::holds_alternative<MailScope::Starred>(route.scope.v)) return "@starred";
  return std::get<MailScope::Mailbox>(route.scope.v).value;
}

orvel_core::Result<Preview, Fault> preview(orvel_store::Store& store, const orvel_api::list::ViewQuery& view,
                                           std::string_view stack, std::uint64_t limit, std::uint64_t revision,
                                           bool scope_flag) {
  if (view.at_revision && *view.at_revision != revision) return Err(Fault(Fault::Stale{}));
  const auto clock = orvel_core::time::LocalClock::now();
  const std::string name = scope_name(view.route);
  ORVEL_TRY_ASSIGN(auto scope, resolve(store, name, clock.now_ms));
  scope.live_unread = scope_flag;
  ORVEL_TRY_ASSIGN(const Groups all, groups(store, view, scope));
  ORVEL_TRY_ASSIGN(const Group* group, stack_group(all, stack));
  const auto shown = static_cast<std::int64_t>(std::min(limit, kMaxPreview));
  auto page = store.read_model().segment(scope, filter(group->facets, all.facets), std::nullopt, 0, shown, false);
  if (!page) return Err(orvel_store::to_fault(page.error()));
  auto accounts = store.reader_reads().shown_accounts();
  if (!accounts) return Err(orvel_store::to_fault(accounts.error()));
  ORVEL_TRY_ASSIGN(const Owners own, owners(store, *accounts));
  Preview out;
  out.total = group->count.total;
  ORVEL_TRY_ASSIGN(out.members, page_summaries(store, std::move(*page), own));
  return out;
}

orvel_core::Result<std::vector<orvel_api::list::Key>, Fault> targets(orvel_store::Store& store,
                                                                     const orvel_api::list::Target& target,
                                                                     const orvel_api::list::ViewQuery& view,
                                                                     const orvel_core::time::LocalClock& clock) {
  if (const auto* thread = std::get_if<orvel_api::list::Target::Thread>(&target.v))
    return std::vector<orvel_api::list::Key>{thread->value};
  const auto& stack = std::get<orvel_api::list::Target::Stack>(target.v);
  const std::string name = scope_name(view.route);  // the scope borrows it
  ORVEL_TRY_ASSIGN(const auto scope, resolve(store, name, clock.now_ms));
  ORVEL_TRY_ASSIGN(const Groups all, groups(store, view, scope));
  ORVEL_TRY_ASSIGN(const Group* group, stack_group(all, std::string_view(stack.value)));
  std::set<std::string> kinds;
  for (const auto& facet : group->facets) kinds.insert(facet.kind);
  auto keys = store.read_model().group_keys(scope, kinds);
  if (!keys) return Err(orvel_store::to_fault(keys.error()));
  std::vector<orvel_api::list::Key> out;
  out.reserve(keys->size());
  for (auto& [account, id] : *keys) out.emplace_back(std::move(account), std::move(id));
  return out;
}

}  // namespace orvel_engine::list
