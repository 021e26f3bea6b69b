// An account's discovery, as a sync task reports it: the account, its
// folders, capabilities, writable folders and aliases stored, and one change
// notice when any moved.

#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/discovery_store.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/upkeep/owner_upkeep.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_engine::worker {

using orvel_core::Err;
using orvel_core::Result;

Result<void, Fault> Accounts::take_discovery(Push::Discovered& p) {
  auto w = needs_.sync_runs().watches.find(p.account);
  if (w == needs_.sync_runs().watches.end() || w->second.generation != p.generation) return Err(Fault(Fault::Stale{}));

  auto before = owner_.store().account_book().account_mailboxes(p.account);
  if (!before) return Err(orvel_store::to_fault(before.error()));
  if (auto r = owner_.store().intake().register_discovery(p.discovery); !r)
    return Err(orvel_store::to_fault(r.error()));
  if (p.discovery.kind == "imap") {
    std::vector<std::string> keep;
    keep.reserve(p.discovery.collections.size());
    for (const auto& c : p.discovery.collections) keep.push_back(c.id);
    if (auto r = owner_.store().account_book().forget_folders(p.account, keep); !r) return Err(orvel_store::to_fault(r.error()));
  }
  // The stored capability text holds the server's own words, which other
  // features read (Gmail's extension, UIDPLUS); a discovery carries only
  // support numbers, so only a source that read the words replaces them.
  bool caps_changed = false;
  if (p.caps) {
    auto r = owner_.store().account_book().update_caps(p.account, *p.caps);
    if (!r) return Err(orvel_store::to_fault(r.error()));
    caps_changed = *r;
  }
  auto after = owner_.store().account_book().account_mailboxes(p.account);
  if (!after) return Err(orvel_store::to_fault(after.error()));
  bool folders_changed = false;
  if (p.folders) {
    w->second.folders_checked = std::chrono::steady_clock::now();
    // The folders belong to the write policy, which may have gone meanwhile.
    auto enabled = owner_.store().write_back().policy_enabled(p.account);
    if (!enabled) return Err(orvel_store::to_fault(enabled.error()));
    if (*enabled) {
      auto r = owner_.store().write_back().refresh_write_folders(p.account, *p.folders);
      if (!r) return Err(orvel_store::to_fault(r.error()));
      folders_changed = *r;
    }
  }
  if (p.send_as) {
    auto r = owner_.store().account_book().save_aliases(p.account, *p.send_as, orvel_core::time::LocalClock::now().now_ms);
    if (!r) return Err(orvel_store::to_fault(r.error()));
  }
  if (p.send_as || caps_changed || folders_changed || *before != *after)
    return owner_.changed({p.account}, {}, Changed{.directory = true, .list = true, .whole_account = true});
  return {};
}

}  // namespace orvel_engine::worker
