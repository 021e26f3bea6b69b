// Settling the provider's mailbox counts kept during a pass: each count whose
// stream reached the end of a pass is compared with the local count once,
// noted when it differs, recorded in the account's step check and forgotten.
// Counts of a stream still in the middle of a pass wait for a later call.

#include <string>

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/account_keys.hpp"
#include "orvel_store/accounts/provider_counts.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/intake/ingest.hpp"
#include "orvel_store/intake/intake.hpp"

namespace orvel_engine::worker {

using orvel_core::Err;
using orvel_core::Result;

namespace {

std::string count_note(const api::StepRow& r) {
  return r.place + ": the provider said total=" + std::to_string(r.provider_total) +
         " unread=" + std::to_string(r.provider_unread) + ", here total=" + std::to_string(r.local_total) +
         " unread=" + std::to_string(r.local_unread) + " (" + (r.conversations ? "conversations" : "messages") + ")";
}

}  // namespace

Result<void, Fault> Sync::settle_provider_counts(const std::string& account) {
  auto counts = owner_.store().account_book().provider_counts(account);
  if (!counts) return Err(orvel_store::to_fault(counts.error()));
  if (counts->empty()) return {};
  ORVEL_TRY_ASSIGN(auto google, needs_.accounts().google_config(account));
  // A Gmail account's counts all come with its history stream; a folder's
  // with the folder's own.
  std::vector<api::StepRow> rows;
  for (const auto& c : *counts) {
    const std::string_view stream = google ? std::string_view("gmail-history-v1") : std::string_view(c.place);
    auto progress = owner_.store().intake().progress(account, stream);
    if (!progress) return Err(orvel_store::to_fault(progress.error()));
    if (!progress->checkpoint || progress->continuation) continue;
    auto local = owner_.store().account_book().local_count(account, c.place, c.conversations);
    if (!local) return Err(orvel_store::to_fault(local.error()));
    api::StepRow row{c.place, c.total, c.unread, local->first, local->second, c.conversations};
    if (row.provider_total != row.local_total || row.provider_unread != row.local_unread)
      log::note_text("provider count differs at the end of a pass", count_note(row));
    rows.push_back(std::move(row));
    if (auto r = owner_.store().account_book().forget_provider_count(account, c.place); !r)
      return Err(orvel_store::to_fault(r.error()));
  }
  if (!rows.empty()) {
    auto recorded = needs_.accounts().record_step(account, rows);
    if (!recorded) return Err(std::move(recorded).error());
  }
  needs_.accounts().publish_account(account);
  return {};
}

}  // namespace orvel_engine::worker
