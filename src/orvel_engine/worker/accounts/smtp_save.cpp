// Storing an IMAP account's outgoing settings: the one writer of them,
// after a test, an automatic set-up or an add. Owner thread only.

#include "orvel_core/time.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/smtp_settings.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/accounts/smtp_settings.hpp"
#include "orvel_store/sending/outbox.hpp"

namespace orvel_engine::worker {

using orvel_core::Err;
using orvel_core::Result;
using orvel_store::submission::SmtpSettings;

namespace {

Fault store_fault(const orvel_store::Error& e) { return orvel_store::to_fault(e); }

}  // namespace

Result<void, Fault> Accounts::save_smtp(const std::string& account, std::uint64_t generation, SmtpExpected expected,
                                        SmtpSettings settings, std::optional<orvel_core::SecretText> password) {
  // The password ends with this call whichever way it goes.
  auto secret = std::move(password);
  auto watch = needs_.sync_runs().watches.find(account);
  if (watch == needs_.sync_runs().watches.end() || watch->second.generation != generation)
    return Err(Fault(Fault::Stale{}));
  auto pending = owner_.store().outbox().sends_pending(account);
  if (!pending) return Err(store_fault(pending.error()));
  if (*pending) return Err(Fault(Fault::Full{}));
  auto stored = owner_.store().account_book().smtp(account);
  if (!stored) return Err(store_fault(stored.error()));
  if (expected.checked && *stored != expected.stored) return Err(Fault(Fault::Stale{}));
  const bool fixture = owner_.settings().fixture;
  if (settings.credential && secret) {
    if (auto r = owner_.store().account_book().reserve_handle(*settings.credential, settings.host, fixture); !r)
      return Err(store_fault(r.error()));
    auto item = secrets::open(owner_.profile(), *settings.credential, settings.host, fixture, fixture);
    if (!item) return Err(secrets::account_fault(item.error()));
    if (auto put = (*item)->put(secret->expose()); !put) return Err(secrets::account_fault(put.error()));
  }
  secret.reset();
  // Settings a restricted asker caused to be stored reach only public
  // addresses, outside test profiles.
  const bool mark = expected.checked && !fixture;
  if (mark) {
    if (auto r = owner_.store().account_book().set_smtp_public(account, true); !r) return Err(store_fault(r.error()));
  }
  if (auto r = owner_.store().account_book().set_smtp(account, settings, *stored); !r) return Err(store_fault(r.error()));
  if (!mark) {
    if (auto r = owner_.store().account_book().set_smtp_public(account, false); !r) return Err(store_fault(r.error()));
  }
  // A handle the new settings still use keeps its secret.
  if (*stored && (*stored)->credential && (*stored)->credential != settings.credential) {
    const auto& old = **stored;
    auto item = secrets::open(owner_.profile(), *old.credential, old.host, fixture, fixture);
    if (!item || !(*item)->remove()) return Err(Fault(Fault::Credentials{}));
    if (auto r = owner_.store().account_book().forget_reservation(*old.credential); !r) return Err(store_fault(r.error()));
  }
  return owner_.changed({account}, {}, Changed{.directory = true});
}

Result<void, Fault> Accounts::smtp_with_add(const std::string& account, bool public_only,
                                            std::optional<SmtpFound> found) {
  if (!found) return {};
  auto watch = needs_.sync_runs().watches.find(account);
  const std::uint64_t generation = watch == needs_.sync_runs().watches.end() ? 0 : watch->second.generation;
  SmtpExpected expected;
  // Settings a restricted asker found may only be stored on an account
  // that has none.
  expected.checked = public_only;
  ORVEL_TRY(save_smtp(account, generation, std::move(expected), std::move(found->settings), std::nullopt));
  if (auto r = owner_.store().account_book().set_smtp_size(account, found->size, orvel_core::time::now_ms()); !r)
    return Err(store_fault(r.error()));
  return {};
}

}  // namespace orvel_engine::worker
