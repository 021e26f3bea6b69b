// The ends of two account jobs: a refreshed send-as list, and the snooze
// folder an IMAP account had made. Both apply only to the account as it was
// when the job started.

#include "orvel_core/time.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_engine::worker {

using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;

Result<void, Fault> Accounts::check_generation(std::string_view account, std::uint64_t generation) const {
  auto watch = needs_.sync_runs().watches.find(account);
  if (watch == needs_.sync_runs().watches.end() || watch->second.generation != generation)
    return Err(Fault(Fault::Stale{}));
  return {};
}

Outcome Accounts::apply_send_as(Done::SendAs& done) {
  if (!done.outcome) return Err(done.outcome.error());
  ORVEL_TRY(check_generation(done.account, done.generation));
  if (auto r = owner_.store().account_book().save_aliases(done.account, *done.outcome, orvel_core::time::now_ms()); !r)
    return Err(orvel_store::to_fault(r.error()));
  ORVEL_TRY(owner_.changed({done.account}, {}, Changed{.directory = true}));
  return Outcome(Answer(Answer::Count{done.outcome->size()}));
}

Outcome Accounts::apply_snooze_folders(Done::SnoozeFolders& done) {
  if (!done.outcome) return Err(done.outcome.error());
  ORVEL_TRY(check_generation(done.account, done.generation));
  auto enabled = owner_.store().write_back().policy_enabled(done.account);
  if (!enabled) return Err(orvel_store::to_fault(enabled.error()));
  if (!*enabled) return Err(Fault(Fault::Stale{}));
  if (done.outcome->discovery) {
    if (auto r = owner_.store().intake().register_discovery(*done.outcome->discovery); !r)
      return Err(orvel_store::to_fault(r.error()));
  }
  if (auto r = owner_.store().write_back().refresh_write_folders(done.account, done.outcome->folders); !r)
    return Err(orvel_store::to_fault(r.error()));
  ORVEL_TRY(owner_.changed({done.account}, {}, Changed{.directory = true, .list = true, .whole_account = true}));
  return Outcome(Answer(Answer::Configured{}));
}

}  // namespace orvel_engine::worker
