// Opening a conversation, local edits of what a list shows (read, star,
// archive, trash) and their undo: journaled in the store, never written to a
// provider. Owner thread; nothing here waits.

#include <algorithm>

#include "orvel_engine/list/previews.hpp"
#include "orvel_engine/read/reader.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/mail/actions.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_engine/worker/views/views.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_engine::worker {

using orvel_api::answer::Answer;
using orvel_api::list::Key;
using orvel_api::mail::Edit;
using orvel_core::Err;
using orvel_core::Result;

namespace {

std::string edit_scope(const orvel_api::list::ViewQuery& view) {
  using orvel_core::mailbox::MailScope;
  const auto& scope = view.route.scope.v;
  if (std::holds_alternative<MailScope::Inboxes>(scope)) return "@inboxes";
  if (std::holds_alternative<MailScope::Starred>(scope)) return "@starred";
  return std::get<MailScope::Mailbox>(scope).value;
}

const Changed kEdited{.directory = true, .list = true, .reader = true};

std::vector<std::string> edited_accounts(const std::vector<Key>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.account);
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

Result<std::optional<std::int64_t>, Fault> MailActions::edit(const orvel_api::list::Target& target,
                                                             const orvel_api::list::ViewQuery& view,
                                                             std::uint64_t revision, const Edit& e) {
  auto current = owner_.store().read_model().version();
  if (!current) return Err(orvel_store::to_fault(current.error()));
  if (*current != revision) return Err(Fault(Fault::Stale{}));
  ORVEL_TRY_ASSIGN(auto keys, list::targets(owner_.store(), target, view, orvel_core::time::LocalClock::now()));
  // Mail of an account the worker syncs goes to its provider, not the journal.
  for (const auto& k : keys)
    if (needs_.sync_runs().watches.contains(k.account)) return Err(Fault(Fault::ReadOnly{}));
  const std::string scope = edit_scope(view);
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& k : keys) {
    auto ids = owner_.store().write_back().scoped_targets(scope, k.account, k.id);
    if (!ids) return Err(orvel_store::to_fault(ids.error()));
    for (auto& id : *ids) entries.emplace_back(k.account, std::move(id));
  }
  if (entries.empty()) return Err(Fault(Fault::Invalid{}));
  auto action = owner_.store().write_back().local_edit(entries, scope, e);
  if (!action) return Err(orvel_store::to_fault(action.error()));
  if (!*action) return std::optional<std::int64_t>{};
  ORVEL_TRY(owner_.changed(edited_accounts(keys), keys, kEdited));
  return *action;
}

Outcome MailActions::open_conversation(orvel_api::command::Open& c, std::uint64_t request) {
  std::optional<std::int64_t> undo;
  if (!needs_.sync_runs().watches.contains(c.key.account)) {
    ORVEL_TRY_ASSIGN(
        undo, edit(orvel_api::list::Target::Thread{c.key}, c.view, c.revision, Edit::Read{true}));
  }
  ORVEL_TRY_ASSIGN(auto google, needs_.accounts().google_config(c.key.account));
  // A Gmail conversation opens on its focus, with its bodies read eagerly;
  // opening any other ends the eager reads of the one open before.
  if (google)
    ORVEL_TRY(needs_.open_google(c.key));
  else
    ORVEL_TRY(needs_.close_eager());
  std::optional<std::string> start;
  if (google) {
    auto focus = owner_.store().reader_reads().google_focus(c.key.account, c.key.id);
    if (!focus) return Err(orvel_store::to_fault(focus.error()));
    if (*focus) start = std::move((*focus)->message);
  }
  auto revision = owner_.store().read_model().version();
  if (!revision) return Err(orvel_store::to_fault(revision.error()));
  auto page = read::reader(owner_.store(), *revision, owner_.read(), c.key,
                           start ? std::optional<std::string_view>(*start) : std::nullopt);
  if (!page) return Err(std::move(page).error());
  needs_.views().open_reader(c.key, std::to_string(request));
  return Outcome(Answer::Opened{std::move(*page), undo});
}

Outcome MailActions::act(orvel_api::command::Act& c) {
  ORVEL_TRY(needs_.space_ok());
  ORVEL_TRY_ASSIGN(auto action, edit(c.target, c.view, c.revision, c.edit));
  if (!action) return Outcome(Answer::NoChange{});
  return Outcome(Answer::Action{*action});
}

Outcome MailActions::undo_local(std::int64_t action) {
  auto touched = owner_.store().write_back().local_undo(action);
  if (!touched) return Err(orvel_store::to_fault(touched.error()));
  std::vector<Key> keys;
  for (auto& [a, id] : *touched) keys.emplace_back(std::move(a), std::move(id));
  ORVEL_TRY(owner_.changed(edited_accounts(keys), keys, kEdited));
  return Outcome(Answer::Undone{});
}

}  // namespace orvel_engine::worker
