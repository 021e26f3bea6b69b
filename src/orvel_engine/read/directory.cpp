#include "orvel_engine/read/directory.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "orvel_api/state.hpp"
#include "orvel_engine/read/account_record.hpp"
#include "orvel_engine/read/directory_fault.hpp"
#include "orvel_engine/read/meta.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/account_keys.hpp"
#include "orvel_store/health/checkup.hpp"
#include "orvel_store/intake/ingest.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/role_suggest.hpp"

namespace orvel_engine::read {

namespace {

using orvel_api::accounts::Account;
using orvel_api::accounts::BackfillState;
using orvel_api::accounts::DirectoryPage;
using orvel_api::accounts::NetworkPath;
using orvel_api::mail::BoxBackfill;
using orvel_api::mail::BoxInfo;
using orvel_api::mail::Count;
using detail::faulted;

// A stored path beyond the known values reads as unknown.
NetworkPath shown_path(const Meta& meta) {
  const NetworkPath p = meta.network_path.load();
  return static_cast<std::uint8_t>(p) >= 5 ? NetworkPath::Unknown : p;
}

const Account* account_by_id(const std::vector<Account>& accounts, std::string_view id) {
  const auto it = std::find_if(accounts.begin(), accounts.end(), [&](const Account& a) { return a.info.id == id; });
  return it == accounts.end() ? nullptr : &*it;
}

// An account's state as one member of a unified mailbox spanning accounts.
BoxBackfill member_state(const Account& a) {
  switch (a.backfill) {
    case BackfillState::NotStarted: return a.last_synced_ms ? BoxBackfill::Pending : BoxBackfill::Unknown;
    case BackfillState::Partial: return BoxBackfill::Pending;
    case BackfillState::Local:
    case BackfillState::Complete: return BoxBackfill::Complete;
  }
  return BoxBackfill::Unknown;
}

orvel_core::Result<BoxBackfill, orvel_api::fault::Fault> box_backfill(orvel_store::Store& store,
                                                                       const Account& a, const BoxInfo& box) {
  if (a.backfill == BackfillState::Local) return BoxBackfill::Complete;
  if (a.info.kind == "imap") {
    ORVEL_TRY_ASSIGN(auto p, faulted(store.intake().progress(a.info.id, box.id)));
    if (p.checkpoint) return p.continuation ? BoxBackfill::Pending : BoxBackfill::Complete;
    if (p.continuation) return BoxBackfill::Pending;
    if (!a.last_synced_ms) return BoxBackfill::Unknown;
    return a.backfill == BackfillState::Complete ? BoxBackfill::Complete : BoxBackfill::Pending;
  }
  return member_state(a);
}

void no_unread_in_outgoing(BoxInfo& b) {
  if (b.role != "sent" && b.role != "drafts") return;
  b.count.unread = 0;
  if (b.provider) b.provider->unread = 0;
}

// A unified mailbox of a pending role shows the providers' counts where its
// members have them, and its own counts where they do not.
void unified_provider(BoxInfo& u, const std::vector<BoxInfo>& boxes) {
  static const std::set<std::string_view> kSummed{"all", "junk", "inbox", "trash", "flagged"};
  if (!kSummed.contains(u.role)) return;
  Count sum;
  bool any = false;
  std::set<std::string_view> units;
  for (const auto& b : boxes) {
    if (b.role != u.role || b.account.empty()) continue;
    const Count& c = b.provider ? *b.provider : b.count;
    sum.total += c.total;
    sum.unread += c.unread;
    any = any || b.provider.has_value();
    if (b.provider_unit) units.insert(b.provider_unit->view());
  }
  if (!any) return;
  u.provider = sum;
  u.provider_unit = units.size() == 1 ? orvel_domain::statics::Kept(*units.begin())
                                      : orvel_domain::statics::Kept("mixed");
}

}  // namespace

orvel_core::Result<DirectoryPage, orvel_api::fault::Fault> directory(orvel_store::Store& store,
                                                                     std::uint64_t revision, Meta& meta,
                                                                     std::chrono::steady_clock::time_point now) {
  ORVEL_TRY_ASSIGN(auto catalog, faulted(store.read_model().catalog()));
  ORVEL_TRY_ASSIGN(auto imap, faulted(store.account_book().imap_accounts()));
  ORVEL_TRY_ASSIGN(auto times, faulted(store.account_book().sync_times()));
  std::map<std::string, std::int64_t, std::less<>> sync_times;
  for (auto& [a, at] : times) sync_times.emplace(std::move(a), at);

  DirectoryPage page;
  const AccountInputs inputs{imap, catalog.boxes, sync_times, now};
  for (const auto& info : catalog.accounts) {
    ORVEL_TRY_ASSIGN(auto account, account_record(store, meta, info, inputs));
    page.accounts.push_back(std::move(account));
  }

  ORVEL_TRY_ASSIGN(auto assigned_list, faulted(store.account_book().assigned_roles()));
  const std::set<std::pair<std::string, std::string>> assigned(assigned_list.begin(), assigned_list.end());

  // Role suggestions for folders the provider names no role for; never a
  // role the account already has.
  std::map<std::pair<std::string, std::string>, std::string> suggested;
  for (const auto& b : catalog.boxes) {
    if (b.role != "custom") continue;
    const Account* a = account_by_id(page.accounts, b.account);
    if (!a || (a->info.kind != "microsoft" && a->info.kind != "imap")) continue;
    const auto role = orvel_store::roles::suggest(b.name);
    if (!role) continue;
    const bool taken = std::any_of(catalog.boxes.begin(), catalog.boxes.end(),
                                   [&](const BoxInfo& o) { return o.account == b.account && o.role == *role; });
    if (!taken) suggested.emplace(std::pair{b.account, b.id}, std::string(*role));
  }

  for (auto& b : catalog.boxes) {
    b.assigned = assigned.contains({b.account, b.id});
    b.suggested_role.reset();
    if (auto s = suggested.find({b.account, b.id}); s != suggested.end()) b.suggested_role = s->second;
    const Account* a = account_by_id(page.accounts, b.account);
    if (!a) continue;
    ORVEL_TRY_ASSIGN(b.backfill, box_backfill(store, *a, b));
    if (b.backfill == BoxBackfill::Complete) {
      b.provider.reset();
      b.provider_unit.reset();
    }
    no_unread_in_outgoing(b);
  }

  for (auto& u : catalog.unified) {
    std::vector<BoxBackfill> states;
    if (u.role == "all" || u.role == "inbox" || u.role == "flagged") {
      for (const auto& a : page.accounts) states.push_back(member_state(a));
    } else {
      for (const auto& b : catalog.boxes)
        if (b.role == u.role) states.push_back(b.backfill);
    }
    const auto has = [&](BoxBackfill s) { return std::find(states.begin(), states.end(), s) != states.end(); };
    if (states.empty()) {
      u.backfill = BoxBackfill::Complete;
    } else if (has(BoxBackfill::Pending)) {
      u.backfill = BoxBackfill::Pending;
      unified_provider(u, catalog.boxes);
    } else {
      u.backfill = has(BoxBackfill::Unknown) ? BoxBackfill::Unknown : BoxBackfill::Complete;
    }
    if (u.role == "sent" || u.role == "drafts") u.count.unread = 0;
  }

  const auto provider_of = [&](std::string_view role) -> std::optional<Count> {
    const auto it = std::find_if(catalog.unified.begin(), catalog.unified.end(),
                                 [&](const BoxInfo& u) { return u.role == role; });
    return it == catalog.unified.end() ? std::nullopt : it->provider;
  };
  page.provider_inbox = provider_of("inbox");
  page.provider_starred = provider_of("flagged");

  ORVEL_TRY_ASSIGN(page.repaired, faulted(store.checkup().last_repair()));
  page.failed_sign_in = *meta.failed_sign_in.lock();

  page.repairing = false;
  page.network = shown_path(meta);
  page.download_anyway = meta.download_anyway.load();
  page.disk_full = orvel_api::state::DISK_FULL.load();
  page.damaged = orvel_api::state::DAMAGED.load();
  page.revision = revision;
  page.boxes = std::move(catalog.boxes);
  page.unified = std::move(catalog.unified);
  page.inbox = catalog.inbox;
  page.starred = catalog.starred;

  *meta.directory_page.lock() = page;
  return page;
}

DirectoryPage repairing_page(Meta& meta) {
  // Held for the whole operation; the failed sign-in lock only inside it.
  auto kept = meta.directory_page.lock();
  if (*kept) {
    DirectoryPage page = **kept;
    page.repairing = true;
    page.damaged = true;
    return page;
  }
  DirectoryPage page;
  page.failed_sign_in = *meta.failed_sign_in.lock();
  page.network = shown_path(meta);
  page.repairing = true;
  page.damaged = true;
  return page;
}

}  // namespace orvel_engine::read
