#pragma once

// The provider tables as discovery reads them: a provider row (its sign-in
// kind, servers, login form and app-password advice), the domain table and
// the MX-host table, with their two lookups. The program's own rows are the
// built-in provider table of the account records (orvel_api/providers.hpp),
// whose searches these lookups share; tests give rows of their own.
// Immutable once made; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_api/provider.hpp"
#include "orvel_api/providers.hpp"

namespace source_gmail::discover {

using orvel_api::provider::Security;

// How the host of a provider's server is made.
struct FixedHost {
  std::string host;  // used as written
};
// prefix + mail domain + suffix.
struct HostTemplate {
  std::string prefix;
  std::string suffix;
};
// The host differs from one customer account to the next: not in the table.
struct AccountHost {};

struct ProviderServer {
  std::variant<FixedHost, HostTemplate, AccountHost> host;
  std::uint16_t port = 0;
  Security security = Security::Implicit;
};

enum class SignInKind : std::uint8_t { Google, Microsoft, Password, BridgeRequired, NoImap };
enum class LoginForm : std::uint8_t { Address, LocalPart, EmptyLiteral };
// The fourth value stands for a rule that is not about app passwords.
enum class AppPasswordAdvice : std::uint8_t { None, Needed, NeededWithTwoFactor, NotUsed };

struct ProviderRow {
  SignInKind kind = SignInKind::Password;
  std::string id;
  std::string name;
  std::optional<ProviderServer> imap;
  std::optional<ProviderServer> smtp;
  LoginForm username = LoginForm::Address;
  AppPasswordAdvice app_password = AppPasswordAdvice::None;
  std::optional<std::string> app_password_page;
  bool from_autoconfig = false;  // taken from the public autoconfiguration database
};

// A row of the MX-host table: a host suffix leading to a provider, reported
// with or without its name and identifier, or a suffix several providers
// share, which stops the search with no answer.
struct MxEntry {
  enum class Match : std::uint8_t { Named, Unnamed, Shared };
  std::string suffix;
  Match match = Match::Named;
  std::size_t row = 0;  // index into the rows; unused for Shared
};

class ProviderTables {
 public:
  ProviderTables() = default;
  // `domains` pairs a lower-case mail domain with a row index.
  ProviderTables(std::vector<ProviderRow> rows, std::vector<std::pair<std::string, std::size_t>> domains,
                 std::vector<MxEntry> mx);
  // The rows' searches point into the tables' own texts: moved, never copied.
  ProviderTables(ProviderTables&&) = default;
  ProviderTables& operator=(ProviderTables&&) = default;
  ProviderTables(const ProviderTables&) = delete;
  ProviderTables& operator=(const ProviderTables&) = delete;

  // The row that owns the domain (surrounding white space and trailing dots
  // removed, ASCII letters compared without case); none when unlisted.
  const ProviderRow* by_domain(std::string_view domain) const;
  // The row behind an MX host: its whole name, then with its leftmost label
  // removed, and so on; the first suffix listed decides. The flag says
  // whether the row is to be reported with its name and identifier.
  std::optional<std::pair<const ProviderRow*, bool>> by_mx(std::string_view host) const;

  // The tables built into the program.
  static const ProviderTables& built_in();

  // One built-in record as discovery reads it.
  static ProviderRow row_of(const orvel_api::providers::Provider& p);

 private:
  std::vector<ProviderRow> rows_;
  std::vector<std::string> texts_;  // the domains and suffixes the rows below point into
  std::vector<orvel_api::providers::DomainRow> domains_;  // sorted by domain
  std::vector<orvel_api::providers::MxRow> mx_;           // sorted by suffix
};

}  // namespace source_gmail::discover
