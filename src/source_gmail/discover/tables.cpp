#include "source_gmail/discover/tables.hpp"

#include <algorithm>

namespace source_gmail::discover {
namespace {

namespace providers = orvel_api::providers;

std::optional<ProviderServer> server_of(const std::optional<providers::Server>& s) {
  if (!s) return std::nullopt;
  ProviderServer out;
  out.port = s->port;
  out.security = s->security;
  if (const auto* fixed = std::get_if<providers::Host::Fixed>(&s->host.v)) {
    out.host = FixedHost{std::string(fixed->name)};
  } else if (const auto* t = std::get_if<providers::Host::Template>(&s->host.v)) {
    out.host = HostTemplate{std::string(t->prefix), std::string(t->suffix)};
  } else {
    out.host = AccountHost{};
  }
  return out;
}

SignInKind kind_of(providers::Access access) {
  switch (access) {
    case providers::Access::Google:
      return SignInKind::Google;
    case providers::Access::Microsoft:
      return SignInKind::Microsoft;
    case providers::Access::Password:
      break;
    case providers::Access::Bridge:
      return SignInKind::BridgeRequired;
    case providers::Access::NoImap:
      return SignInKind::NoImap;
  }
  return SignInKind::Password;
}

LoginForm login_of(providers::Login login) {
  switch (login) {
    case providers::Login::Address:
      break;
    case providers::Login::LocalPart:
      return LoginForm::LocalPart;
    case providers::Login::Issued:
      return LoginForm::EmptyLiteral;
  }
  return LoginForm::Address;
}

AppPasswordAdvice advice_of(providers::PasswordRule rule) {
  switch (rule) {
    case providers::PasswordRule::Mailbox:
      break;
    case providers::PasswordRule::AppPassword:
      return AppPasswordAdvice::Needed;
    case providers::PasswordRule::AppPasswordTwoFactor:
      return AppPasswordAdvice::NeededWithTwoFactor;
    case providers::PasswordRule::NotUsed:
      return AppPasswordAdvice::NotUsed;
  }
  return AppPasswordAdvice::None;
}

}  // namespace

ProviderTables::ProviderTables(std::vector<ProviderRow> rows, std::vector<std::pair<std::string, std::size_t>> domains,
                               std::vector<MxEntry> mx)
    : rows_(std::move(rows)) {
  std::sort(domains.begin(), domains.end());
  std::sort(mx.begin(), mx.end(), [](const MxEntry& a, const MxEntry& b) { return a.suffix < b.suffix; });
  // Reserved up front: the rows below point into these texts.
  texts_.reserve(domains.size() + mx.size());
  for (auto& [domain, row] : domains) {
    texts_.push_back(std::move(domain));
    domains_.push_back({texts_.back(), static_cast<std::uint16_t>(std::min<std::size_t>(row, UINT16_MAX))});
  }
  for (MxEntry& e : mx) {
    texts_.push_back(std::move(e.suffix));
    const auto kind = e.match == MxEntry::Match::Named     ? providers::MxMatch::Named
                      : e.match == MxEntry::Match::Unnamed ? providers::MxMatch::Unnamed
                                                           : providers::MxMatch::Shared;
    mx_.push_back({texts_.back(), kind, static_cast<std::uint16_t>(std::min<std::size_t>(e.row, UINT16_MAX))});
  }
}

const ProviderRow* ProviderTables::by_domain(std::string_view domain) const {
  const auto index = providers::find_domain(domains_, domain);
  if (!index || *index >= rows_.size()) return nullptr;
  return &rows_[*index];
}

std::optional<std::pair<const ProviderRow*, bool>> ProviderTables::by_mx(std::string_view host) const {
  const auto found = providers::find_mx(mx_, host, rows_.size());
  if (!found) return std::nullopt;
  return std::pair{&rows_[found->second], found->first == providers::MxMatch::Named};
}

ProviderRow ProviderTables::row_of(const providers::Provider& p) {
  ProviderRow row;
  row.kind = kind_of(p.access);
  row.id = std::string(p.id);
  row.name = std::string(p.name);
  row.imap = server_of(p.imap);
  row.smtp = server_of(p.smtp);
  row.username = login_of(p.login);
  row.app_password = advice_of(p.password);
  if (p.app_password_page) row.app_password_page = std::string(*p.app_password_page);
  row.from_autoconfig = p.source == orvel_api::provider::DiscoverySource::Autoconfig;
  return row;
}

const ProviderTables& ProviderTables::built_in() {
  static const ProviderTables tables = [] {
    ProviderTables t;
    t.rows_.reserve(providers::PROVIDERS.size());
    for (const providers::Provider& p : providers::PROVIDERS) t.rows_.push_back(row_of(p));
    // The built-in texts live as long as the program: no copies needed.
    t.domains_.assign(providers::DOMAINS.begin(), providers::DOMAINS.end());
    t.mx_.assign(providers::MX.begin(), providers::MX.end());
    return t;
  }();
  return tables;
}

}  // namespace source_gmail::discover
