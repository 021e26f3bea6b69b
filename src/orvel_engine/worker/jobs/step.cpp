// Recording a step check: comparison rows of provider and local counts kept
// with the account, written to the engine log and published.

#include <string>

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/worker.hpp"
#include "orvel_store/account_reads.hpp"
#include "orvel_store/cards.hpp"
#include "orvel_store/error.hpp"

namespace orvel_engine::worker {

using orvel_core::Err;
using orvel_core::Result;

namespace {

bool differs(const api::StepRow& r) {
  return r.provider_total != r.local_total || r.provider_unread != r.local_unread;
}

std::string step_note(std::string_view account, std::size_t compared,
                      const std::vector<orvel_api::accounts::StepDifference>& differences) {
  std::string out(account);
  if (differences.empty()) {
    out += ": in step with the provider (" + std::to_string(compared) + " place";
    if (compared != 1) out += 's';
    out += ')';
    return out;
  }
  out += ": differs from the provider: ";
  for (std::size_t i = 0; i < differences.size(); ++i) {
    const auto& d = differences[i];
    if (i > 0) out += "; ";
    out += d.place + " provider " + std::to_string(d.provider.total) + "/" + std::to_string(d.provider.unread) +
           " here " + std::to_string(d.here.total) + "/" + std::to_string(d.here.unread) + " " +
           std::string(d.unit.view());
  }
  return out;
}

}  // namespace

Result<orvel_api::accounts::StepCheck, Fault> Worker::record_step(const std::string& account,
                                                                  const std::vector<api::StepRow>& rows) {
  const std::int64_t at_ms = orvel_core::time::LocalClock::now().now_ms;
  std::vector<api::StepRow> differing;
  std::vector<orvel_store::StepRow> stored;
  for (const auto& r : rows) {
    if (!differs(r)) continue;
    differing.push_back(r);
    stored.emplace_back(r.place, r.provider_total, r.provider_unread, r.local_total, r.local_unread, r.conversations);
  }
  const bool in_step = differing.empty();
  if (auto r = store.set_step_check(account, at_ms, in_step, stored); !r) return Err(orvel_store::to_fault(r.error()));
  // The check stays stored when the names cannot be read; it is then neither
  // noted nor published.
  auto catalog = store.catalog();
  if (!catalog) return Err(orvel_store::to_fault(catalog.error()));
  std::map<std::string, std::string, std::less<>> names;
  for (const auto& b : catalog->boxes)
    if (b.account == account) names.emplace(b.id, b.name);
  auto differences = api::step_from(differing, names);
  log::note_text("step check", step_note(account, rows.size(), differences));
  publish_account(account);
  return orvel_api::accounts::StepCheck{at_ms, in_step, std::move(differences)};
}

Result<orvel_api::accounts::StepCheck, Fault> Worker::finish_step(
    const std::string& account, std::uint64_t generation,
    const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, bool>>& counts) {
  // A check of an account removed or set up again meanwhile is not kept.
  auto watch = sync_runs.watches.find(account);
  if (watch == sync_runs.watches.end() || watch->second.generation != generation) return Err(Fault(Fault::Stale{}));
  std::vector<api::StepRow> rows;
  rows.reserve(counts.size());
  for (const auto& [place, total, unread, conversations] : counts) {
    auto local = store.local_count(account, place, conversations);
    if (!local) return Err(orvel_store::to_fault(local.error()));
    rows.push_back({place, total, unread, local->first, local->second, conversations});
  }
  return record_step(account, rows);
}

}  // namespace orvel_engine::worker
