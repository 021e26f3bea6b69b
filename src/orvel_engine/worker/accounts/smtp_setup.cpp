// The end of an automatic outgoing-server set-up attempt: the server that
// signed in is stored, or the next attempt is scheduled further out.

#include "orvel_engine/worker/accounts/smtp_setup.hpp"

#include <limits>

#include "orvel_core/json/json.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"

namespace orvel_engine::worker {

namespace sending {

std::chrono::seconds retry_delay(std::uint32_t n) {
  if (n == 0) n = 1;
  // 2^(n-1) stays at most 60 for n up to 6.
  if (n <= 6) return std::chrono::seconds(30LL << (n - 1));
  return std::chrono::seconds(1800);
}

}  // namespace sending

void Accounts::smtp_set_up(Done::SmtpSetUp& done) {
  orvel_core::Result<void, Fault> outcome = std::move(done.outcome);
  if (outcome && !done.found) outcome = orvel_core::Err(Fault(Fault::Closed{}));
  if (outcome) {
    SmtpFound found = std::move(*done.found);
    outcome = save_smtp(done.account, done.generation, SmtpExpected{}, std::move(found.settings), std::nullopt);
    if (outcome) {
      if (auto r = owner_.store().account_book().set_smtp_size(done.account, found.size, orvel_core::time::now_ms()); !r)
        outcome = orvel_core::Err(orvel_store::to_fault(r.error()));
    }
  }
  std::uint32_t n = 1;
  if (auto before = outgoing_setup.attempts.extract(done.account)) {
    const std::uint32_t had = before.mapped();
    n = had == std::numeric_limits<std::uint32_t>::max() ? had : had + 1;
  }
  if (outcome) {
    log::note_text("outgoing server", done.account + ": outgoing server set up");
    outgoing_setup.hints.erase(done.account);
    outgoing_setup.checks.erase(done.account);
    needs_.send_setup_due();
    return;
  }
  const auto delay = sending::retry_delay(n);
  log::note_text("outgoing server", done.account + ": no outgoing server set up (" +
                                        orvel_core::json::debug_text(outcome.error()) + "); again in " +
                                        std::to_string(delay.count()) + " s");
  outgoing_setup.checks.insert_or_assign(done.account, sending::Check{false, n, std::chrono::steady_clock::now() + delay});
  if (auto r = owner_.changed({done.account}, {}, Changed{.directory = true}); !r)
    log::note("change not announced", r.error());
  needs_.send_setup_due();
}

}  // namespace orvel_engine::worker
