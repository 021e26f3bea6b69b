// The step check: the provider's counts of an account's inbox against the
// local ones, recorded with the account, logged and published. The provider
// call runs as a job; the rest runs on the owner.

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/remote.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/account_reads.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/projection/read_model.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using orvel_api::accounts::StepCheck;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;

namespace {

using ProviderCounts = std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, bool>>;

constexpr std::int64_t kStepCheckEvery = 21'600'000;  // six hours, ms

asio::awaitable<Result<ProviderCounts, Fault>> inbox_counts(std::shared_ptr<SourceOpener> opener, Remote remote,
                                                            std::filesystem::path profile, std::string inbox) {
  auto opened = co_await opener->source(remote, profile);
  if (!opened) co_return Err(std::move(opened).error());
  const std::vector<std::string> places{std::move(inbox)};
  auto counts = co_await (*opened)->place_counts(places);
  if (!counts) co_return Err(Fault::from(counts.error()));
  auto closed = co_await (*opened)->close();
  (void)closed;
  ProviderCounts out;
  for (auto& c : *counts) out.emplace_back(std::move(c.box), c.total, c.unread, c.conversations);
  co_return out;
}

asio::awaitable<Done> step_check_job(std::optional<std::uint64_t> asked, std::filesystem::path profile,
                                     std::string inbox, std::string account, Remote remote,
                                     std::shared_ptr<SourceOpener> opener, std::uint64_t generation) {
  auto outcome = co_await inbox_counts(std::move(opener), std::move(remote), std::move(profile), std::move(inbox));
  co_return Done(Done::StepCheck{asked, std::move(account), generation, std::move(outcome)});
}

std::string step_note(const std::string& account, const std::vector<orvel_api::accounts::StepDifference>& differences,
                      std::size_t compared) {
  std::string note = account;
  if (differences.empty()) {
    note += ": in step with the provider (" + std::to_string(compared) + " place";
    if (compared != 1) note += "s";
    return note + ")";
  }
  note += ": differs from the provider: ";
  for (std::size_t i = 0; i < differences.size(); ++i) {
    const auto& d = differences[i];
    if (i) note += "; ";
    note += d.place + " provider " + std::to_string(d.provider.total) + "/" + std::to_string(d.provider.unread) +
            " here " + std::to_string(d.here.total) + "/" + std::to_string(d.here.unread) + " " +
            std::string(std::string_view(d.unit));
  }
  return note;
}

}  // namespace

Result<void, Fault> Accounts::check_step(const std::string& account, std::optional<std::uint64_t> asked) {
  auto pending = owner_.store().account_book().pending_changes(account);
  if (!pending) return Err(orvel_store::to_fault(pending.error()));
  if (*pending > 0) return Err(Fault(Fault::Stale{}));
  auto inbox = owner_.store().account_book().collection_role(account, "inbox");
  if (!inbox) return Err(orvel_store::to_fault(inbox.error()));
  ORVEL_TRY_ASSIGN(Remote where, needs_.remote(account));
  auto watch = needs_.sync_runs().watches.find(account);
  if (watch == needs_.sync_runs().watches.end()) return Err(Fault(Fault::Invalid{}));
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  owner_.jobs().spawn(rt->executor(),
                      step_check_job(asked, owner_.profile(), std::move(*inbox), account, std::move(where),
                                     needs_.sync_runs().opener(), watch->second.generation));
  return {};
}

Result<void, Fault> Accounts::check_step_due(const std::string& account) {
  auto last = owner_.store().account_book().step_check(account);
  if (!last) return Err(orvel_store::to_fault(last.error()));
  if (*last && orvel_core::time::now_ms() - (*last)->at_ms < kStepCheckEvery) return {};
  auto pending = owner_.store().account_book().pending_changes(account);
  if (!pending) return Err(orvel_store::to_fault(pending.error()));
  if (*pending > 0) return {};
  return check_step(account, std::nullopt);
}

Result<StepCheck, Fault> Accounts::finish_step(const std::string& account, std::uint64_t generation,
                                               const ProviderCounts& counts) {
  auto watch = needs_.sync_runs().watches.find(account);
  if (watch == needs_.sync_runs().watches.end() || watch->second.generation != generation)
    return Err(Fault(Fault::Stale{}));
  std::vector<api::StepRow> rows;
  for (const auto& [place, total, unread, conversations] : counts) {
    auto here = owner_.store().account_book().local_count(account, place, conversations);
    if (!here) return Err(orvel_store::to_fault(here.error()));
    rows.push_back(api::StepRow{place, total, unread, here->first, here->second, conversations});
  }
  return record_step(account, rows);
}

Result<StepCheck, Fault> Accounts::record_step(const std::string& account, const std::vector<api::StepRow>& rows) {
  StepCheck check;
  check.at_ms = orvel_core::time::now_ms();
  std::vector<api::StepRow> differing;
  std::vector<orvel_store::StepRow> stored;
  for (const auto& r : rows) {
    if (r.provider_total == r.local_total && r.provider_unread == r.local_unread) continue;
    differing.push_back(r);
    stored.emplace_back(r.place, r.provider_total, r.provider_unread, r.local_total, r.local_unread, r.conversations);
  }
  check.in_step = differing.empty();
  if (auto r = owner_.store().account_book().set_step_check(account, check.at_ms, check.in_step, stored); !r)
    return Err(orvel_store::to_fault(r.error()));
  auto catalog = owner_.store().read_model().catalog();
  if (!catalog) return Err(orvel_store::to_fault(catalog.error()));
  std::map<std::string, std::string, std::less<>> names;
  for (const auto& box : catalog->boxes)
    if (box.account == account) names.emplace(box.id, box.name);
  check.differences = api::step_from(differing, names);
  log::note("step check", step_note(account, check.differences, rows.size()));
  publish_account(account);
  return check;
}

void Accounts::step_checked(Done::StepCheck& done) {
  auto checked = finish_step(done.account, done.generation, *done.outcome);
  if (done.request) {
    owner_.reply(*done.request, checked ? Outcome(Answer(Answer::StepChecked{std::move(*checked)}))
                                        : Outcome(Err(std::move(checked).error())));
  } else if (!checked) {
    log::note("step check", checked.error());
  }
}

}  // namespace orvel_engine::worker
