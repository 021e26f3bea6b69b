#pragma once

// The records of the account lookups that choosing and finding account ids
// leans on (AccountBook::imap_accounts, AccountBook::google_accounts).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_core/json/describe.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

namespace imap {

// One stored IMAP account: its imap_accounts row, its name and its policy bits.
struct ImapAccount {
  std::string a;  // the account id
  std::string host;
  std::uint16_t port = 0;
  std::string tls;
  std::string username;
  std::optional<std::string> test_ca;
  std::string credential;
  bool fixture_file = false;
  std::string server_caps;
  std::string name;
  std::optional<std::string> oauth;
  bool writes_configured = false;
  bool imap_public_only = false;
  bool smtp_public_only = false;
  bool operator==(const ImapAccount&) const = default;
};
ORVEL_RECORD(ImapAccount, a, host, port, tls, username, test_ca, credential, fixture_file, server_caps, name,
             oauth, writes_configured, imap_public_only, smtp_public_only)

// The identity of an IMAP mailbox (server and user) that computers sharing
// an account compare: SHA-256 over the host without trailing dots in small
// letters, the port and the user name.
std::array<std::uint8_t, 32> mailbox_digest(std::string_view host, std::uint16_t port, std::string_view user);

}  // namespace imap

namespace google {

// One stored Google account.
struct GoogleAccount {
  std::string a;  // the account id
  std::string name;
  std::string endpoint;
  std::string config_path;
  std::optional<std::string> api_base;
  std::string credential;
  bool needs_auth = false;
  // Why the account must sign in again, when the mark names a known reason:
  // "clientInvalid", "clientDeleted", "clientDisabled", "clientNotFound",
  // "clientRemoved" or "grantEnded".
  std::optional<std::string> auth_reason;
  std::uint64_t cooldown_until_s = 0;  // end of the cool-down; 0 when none
  bool granted = false;                // a write grant is held
  bool writes_enabled = false;         // and switched on
  bool operator==(const GoogleAccount&) const = default;
};
ORVEL_RECORD(GoogleAccount, a, name, endpoint, config_path, api_base, credential, needs_auth, auth_reason,
             cooldown_until_s, granted, writes_enabled)

// The sign-in-needed mark stored for a reason text: 1 for none or a text
// that is no known reason, 2 to 7 for the known ones (exact match).
std::int64_t auth_code(const std::optional<std::string>& reason);

// The reason a stored mark names; none for 0, 1 and any value outside 0..7.
std::optional<std::string> auth_reason(std::int64_t code);

// The SQL expressions, for a query over google_accounts, that answer whether
// the account holds a write grant and whether its writes are switched on, on
// any generation of the grant table: "0" for both without the table, and
// the profile's fixture mark for the switch where the table predates it.
Result<std::pair<std::string, std::string>> grant_columns(Connection& conn);

}  // namespace google

}  // namespace orvel_store
