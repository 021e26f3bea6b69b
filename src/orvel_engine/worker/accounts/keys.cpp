// Choosing the id of a new account, and the checks and lookups of account
// names, addresses and settings that the account code leans on.

#include <limits>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/mesh/link.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_core/time.hpp"
#include "orvel_store/error.hpp"
#include "orvel_text/control.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_engine::worker {

namespace {

using orvel_core::Err;
using orvel_core::Result;

constexpr std::size_t kNameBytes = 4096;
constexpr std::size_t kPlainKeyBytes = 48;
constexpr std::size_t kAddressBytes = 1024;

Fault invalid() { return Fault(Fault::Invalid{}); }

bool plain_key(std::string_view name) {
  if (name.empty() || name.size() > kPlainKeyBytes) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

// A random (version 4) UUID in its lower-case hyphenated form; none when the
// system's random source fails.
std::optional<std::string> new_uuid() {
  try {
    return boost::uuids::to_string(boost::uuids::random_generator()());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Result<std::string, Fault> generated(std::string_view kind) {
  auto uuid = new_uuid();
  if (!uuid) return Err(Fault(Fault::Storage{}));
  return std::string(kind) + ":" + *uuid;
}

}  // namespace

Result<std::string, Fault> Accounts::account_key(std::string_view kind, std::string_view name) {
  if (name.size() > kNameBytes || name.find('\0') != std::string_view::npos ||
      orvel_text::trim_white_space(name).empty())
    return Err(invalid());
  if (!plain_key(name)) return generated(kind);

  if (needs_.mesh_link().joined()) {
    auto copied = owner_.store().account_book().peer_account_id(name);
    if (!copied) return Err(orvel_store::to_fault(copied.error()));
    if (*copied) {
      // An account the mesh already knows keeps its id once it is set up
      // here, unless this computer already has settings under that id.
      auto google = google_config(**copied);
      const bool google_here = google && google->has_value();
      const bool imap_here = google_here ? false : static_cast<bool>(config(**copied));
      if (!google_here && !imap_here) return std::move(**copied);
    }
  }

  auto synthetic = owner_.store().account_book().synthetic_key(name);
  if (!synthetic) return Err(orvel_store::to_fault(synthetic.error()));
  if (*synthetic) return std::string(kind) + ":" + std::string(name);
  return std::string(name);
}

bool Accounts::mailbox_address(std::string_view text) {
  if (text.size() > kAddressBytes) return false;
  std::size_t ats = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = orvel_text::decode(text, i);
    const char32_t c = d.c;
    if (orvel_text::is_white_space(c) || orvel_text::is_control(c)) return false;
    if (c == U'@') ++ats;
    i += d.len;
  }
  if (ats != 1) return false;
  const std::size_t at = text.find('@');
  return at > 0 && at + 1 < text.size();
}

Result<void, Fault> Accounts::identity(const orvel_api::accounts::MailIdentity& identity) {
  const std::string& name = identity.name;
  if (name.empty() || name.size() > kNameBytes || name.find('\0') != std::string::npos) return Err(invalid());
  if (!mailbox_address(identity.address)) return Err(invalid());
  return {};
}

Result<orvel_store::imap::ImapAccount, Fault> Accounts::config(std::string_view account) {
  auto all = owner_.store().account_book().imap_accounts();
  if (!all) return Err(orvel_store::to_fault(all.error()));
  for (auto& a : *all)
    if (a.a == account || a.name == account) return std::move(a);
  return Err(invalid());
}

Result<std::optional<orvel_store::google::GoogleAccount>, Fault> Accounts::google_config(std::string_view account) {
  auto all = owner_.store().account_book().google_accounts();
  if (!all) return Err(orvel_store::to_fault(all.error()));
  for (auto& a : *all)
    if (a.a == account || a.name == account) return std::optional{std::move(a)};
  return std::optional<orvel_store::google::GoogleAccount>{};
}

Result<void, Fault> Accounts::grant_error(const std::string& account, const Fault& fault) {
  // A fault of a client retired meanwhile (a new sign-in) is about a grant
  // that is gone.
  if (!account_setup.clients().contains(account)) return {};
  auto watch = needs_.sync_runs().watches.find(account);
  const bool watched = watch != needs_.sync_runs().watches.end();
  if (std::holds_alternative<Fault::AuthRequired>(fault.v)) {
    if (auto r = owner_.store().account_book().require_google_signin(account, std::nullopt); !r)
      return Err(orvel_store::to_fault(r.error()));
    if (watched) watch->second.state = orvel_api::accounts::SyncState::SignInNeeded{};
    notify_account(account);
    return {};
  }
  std::optional<std::uint64_t> asked;
  if (const auto* limited = std::get_if<Fault::RateLimited>(&fault.v)) {
    asked = limited->value;
  } else if (const auto* provider = std::get_if<Fault::Provider>(&fault.v);
             provider && provider->value.kind == orvel_source::FailureKind::RateLimited) {
    asked = provider->value.retry_after;
  }
  if (!asked) return {};
  const std::uint64_t wait = *asked == std::numeric_limits<std::uint64_t>::max() ? *asked : *asked + 1;
  const std::int64_t now_ms = orvel_core::time::now_ms();
  const std::uint64_t now_s = now_ms > 0 ? static_cast<std::uint64_t>(now_ms / 1000) : 0;
  const std::uint64_t until = now_s > std::numeric_limits<std::uint64_t>::max() - wait
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : now_s + wait;
  if (auto r = owner_.store().account_book().google_cooldown(account, until); !r)
    return Err(orvel_store::to_fault(r.error()));
  if (watched) {
    Watch& w = watch->second;
    w.state = orvel_api::accounts::SyncState::Retry{fault, orvel_api::accounts::Duration{wait, 0}};
    w.attempts = 0;
    // A wait beyond what the clock can hold resumes at the clock's end.
    const auto now = std::chrono::steady_clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::time_point::max() -
                                                                       now).count();
    w.next_sync = wait >= static_cast<std::uint64_t>(room) ? std::chrono::steady_clock::time_point::max()
                                                           : now + std::chrono::seconds(wait);
  }
  notify_account(account);
  return {};
}

}  // namespace orvel_engine::worker
