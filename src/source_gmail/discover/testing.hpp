#pragma once

// For tests: provider rows of each kind, and tables holding them.

#include <string>
#include <utility>
#include <vector>

#include "source_gmail/discover/tables.hpp"

namespace source_gmail::discover::testing {

inline ProviderServer fixed(std::string host, std::uint16_t port, Security security = Security::Implicit) {
  return ProviderServer{FixedHost{std::move(host)}, port, security};
}

inline ProviderRow password_row(std::string id, std::string name, std::string imap_host, std::string smtp_host) {
  ProviderRow r;
  r.kind = SignInKind::Password;
  r.id = std::move(id);
  r.name = std::move(name);
  r.imap = fixed(std::move(imap_host), 993);
  r.smtp = fixed(std::move(smtp_host), 465);
  return r;
}

inline ProviderRow row_of_kind(SignInKind kind, std::string id, std::string name) {
  ProviderRow r;
  r.kind = kind;
  r.id = std::move(id);
  r.name = std::move(name);
  return r;
}

}  // namespace source_gmail::discover::testing
