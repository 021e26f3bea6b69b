#pragma once

// The records of the account lookups that choosing and finding account ids
// leans on (AccountBook::imap_accounts, AccountBook::google_accounts).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
  std::uint64_t until_s = 0;  // end of the cool-down; 0 when none
  bool granted = false;         // a write grant is held
  bool writes_enabled = false;  // and switched on
  bool operator==(const GoogleAccount&) const = default;
};
ORVEL_RECORD(GoogleAccount, a, name, endpoint, config_path, api_base, credential, needs_auth, until_s, granted,
             writes_enabled)

}  // namespace google

}  // namespace orvel_store
