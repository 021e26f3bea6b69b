#pragma once

// The mail providers this program knows without asking the network: one
// record per provider (its servers, how it signs in, its domains and MX host
// suffixes), the table of mail domains and the table of MX suffixes, both
// sorted, with their two lookups. Constant data written into the program by
// tools/providers/generate.py; any thread may read it at any time.
//
// Also here: whether sign-in with Google is offered for new accounts, read
// once from the environment.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "orvel_api/provider.hpp"

namespace orvel_api::providers {

// How the host name of a provider's server is made.
struct Host {
  // Used as written.
  struct Fixed {
    std::string_view name;
  };
  // prefix, the address's mail domain in lower case, suffix (may be empty).
  struct Template {
    std::string_view prefix;
    std::string_view suffix;
  };
  // Differs from one customer account to the next: the person supplies it.
  struct Account {};
  std::variant<Fixed, Template, Account> v;
};

struct Server {
  Host host;
  std::uint16_t port = 0;
  provider::Security security = provider::Security::Implicit;
};

// How mail programs reach a provider.
enum class Access : std::uint8_t {
  Google,     // sign in with Google; IMAP and SMTP servers or none
  Microsoft,  // sign in with Microsoft; no servers
  Password,   // IMAP and SMTP with a password
  Bridge,     // only through a bridge program on this computer; no servers
  NoImap,     // no IMAP at all; no servers
};

// Which password a password sign-in takes (read only for `Password` access).
enum class PasswordRule : std::uint8_t { Mailbox, AppPassword, AppPasswordTwoFactor, NotUsed };

// The form of the login name: the whole address, the part before the "@", or
// a name the provider issues (the person supplies it).
enum class Login : std::uint8_t { Address, LocalPart, Issued };

struct Provider {
  std::string_view id;    // lower-case letters, digits and hyphens; the table's order
  std::string_view name;  // display name; not unique
  std::optional<Server> imap;
  std::optional<Server> smtp;  // present exactly when `imap` is, in the same host form
  Access access = Access::Password;
  PasswordRule password = PasswordRule::Mailbox;
  Login login = Login::Address;
  provider::DiscoverySource source = provider::DiscoverySource::KnownProvider;  // or Autoconfig
  std::optional<std::string_view> app_password_page;
  // Present when IMAP must be switched on in the provider's settings first;
  // the inner text is the page that tells how.
  std::optional<std::optional<std::string_view>> imap_switch;
  std::span<const std::string_view> domains;  // lower case
  std::span<const std::string_view> mx;       // MX host suffixes, lower case
  std::optional<std::string_view> note;       // one sentence of advice
  std::optional<std::string_view> color;      // "#RRGGBB"
};

inline constexpr std::size_t kProviderCount = 339;

// A mail domain and the index of the record that owns it.
struct DomainRow {
  std::string_view domain;
  std::uint16_t provider = 0;
};

// What an MX suffix says. `Unnamed`: the provider's servers, but the brand
// cannot be told from the suffix. `Shared`: several providers use it and it
// answers nothing (its provider index means nothing).
enum class MxMatch : std::uint16_t { Named, Unnamed, Shared };

struct MxRow {
  std::string_view suffix;
  MxMatch kind = MxMatch::Named;
  std::uint16_t provider = 0;
};

// The records in order of `id`; the two tables sorted by their text's bytes.
extern const std::array<Provider, kProviderCount> PROVIDERS;
extern const std::array<DomainRow, 963> DOMAINS;
extern const std::array<MxRow, 264> MX;

// The record that owns exactly this mail domain (white space around it and
// trailing dots ignored, ASCII letters without case); a sub-domain of a
// listed domain is not found. Allocates nothing.
const Provider* by_domain(std::string_view domain);

// The record behind an MX host: its whole name (trimmed as above, ASCII
// letters folded), then without its first label, and so on; the longest
// listed suffix decides, and a `Shared` one answers none.
std::optional<std::pair<MxMatch, const Provider*>> by_mx(std::string_view host);

// The same two searches over other tables, answering a row's provider index
// (below `providers`). The rows must be sorted by their text's bytes.
std::optional<std::uint16_t> find_domain(std::span<const DomainRow> rows, std::string_view domain);
std::optional<std::pair<MxMatch, std::uint16_t>> find_mx(std::span<const MxRow> rows, std::string_view host,
                                                          std::size_t providers);

}  // namespace orvel_api::providers

namespace orvel_api::provider {

// Whether sign-in with Google is offered for new accounts: true exactly when
// TOVRA_GOOGLE_SIGN_IN is "1" at the first call; later calls keep that answer.
bool google_sign_in_offered();

}  // namespace orvel_api::provider
