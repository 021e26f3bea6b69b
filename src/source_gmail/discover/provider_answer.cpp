#include "source_gmail/discover/provider_answer.hpp"

#include <optional>
#include <vector>

#include "orvel_domain/hosts.hpp"
#include "orvel_domain/web.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"

namespace source_gmail::discover {
namespace {

using orvel_api::provider::AppPassword;
using orvel_api::provider::ProviderKind;
using orvel_api::provider::ServerSetting;
using orvel_api::provider::SignIn;
using orvel_api::provider::UsernameForm;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The host a template makes for the domain, when it is a usable name.
std::optional<std::string> template_host(const HostTemplate& t, std::string_view domain) {
  const std::string text = t.prefix + std::string(domain) + t.suffix;
  if (text.empty() || text.front() == '[') return std::nullopt;
  std::optional<std::string> ascii = orvel_domain::domain_to_ascii(text);
  if (!ascii || ascii->empty() || orvel_domain::ends_in_number(*ascii)) return std::nullopt;
  if (!valid_host(*ascii)) return std::nullopt;
  return ascii;
}

UsernameForm username_of(LoginForm form) {
  switch (form) {
    case LoginForm::Address:
      return UsernameForm::Address{};
    case LoginForm::LocalPart:
      return UsernameForm::LocalPart{};
    case LoginForm::EmptyLiteral:
      break;
  }
  return UsernameForm::Literal{};
}

std::optional<ServerSetting> setting_of(const ProviderServer& server, std::string_view domain, LoginForm login) {
  std::optional<std::string> host;
  if (const auto* fixed = std::get_if<FixedHost>(&server.host)) {
    host = fixed->host;
  } else if (const auto* t = std::get_if<HostTemplate>(&server.host)) {
    host = template_host(*t, domain);
  }
  if (!host) return std::nullopt;
  return ServerSetting{std::move(*host), server.port, server.security, username_of(login)};
}

std::vector<ServerSetting> list_of(const std::optional<ProviderServer>& server, std::string_view domain,
                                   LoginForm login) {
  std::vector<ServerSetting> out;
  if (server)
    if (auto s = setting_of(*server, domain, login)) out.push_back(std::move(*s));
  return out;
}

}  // namespace

Discovery answer(std::string_view address, std::string_view domain, const ProviderRow& row, DiscoverySource source,
                 bool named) {
  Discovery d;
  d.address = std::string(address);
  d.source = source;
  d.complete = true;
  switch (row.kind) {
    case SignInKind::Google:
      d.provider = ProviderKind::Google;
      d.sign_in = SignIn::Google{};
      break;
    case SignInKind::Microsoft:
      d.provider = ProviderKind::Microsoft;
      d.sign_in = SignIn::Microsoft{};
      break;
    case SignInKind::Password: {
      d.provider = ProviderKind::Imap;
      SignIn::Password p;
      if (row.app_password == AppPasswordAdvice::Needed || row.app_password == AppPasswordAdvice::NeededWithTwoFactor)
        p.app_password = AppPassword{row.name, row.app_password_page.value_or(""),
                                     row.app_password == AppPasswordAdvice::NeededWithTwoFactor};
      d.sign_in = std::move(p);
      break;
    }
    case SignInKind::BridgeRequired:
      d.provider = ProviderKind::Unknown;
      d.sign_in = SignIn::Password{};
      d.reason = kBridgeRequired;
      break;
    case SignInKind::NoImap:
      d.provider = ProviderKind::Unknown;
      d.sign_in = SignIn::Password{};
      d.reason = kNoImap;
      break;
  }
  if (row.kind == SignInKind::Google || row.kind == SignInKind::Password) {
    d.imap = list_of(row.imap, domain, row.username);
    d.smtp = list_of(row.smtp, domain, row.username);
  }
  if (row.kind == SignInKind::Password && row.imap) {
    if (std::holds_alternative<AccountHost>(row.imap->host)) {
      d.reason = kAccountServer;
    } else if (std::holds_alternative<HostTemplate>(row.imap->host) && d.imap.empty()) {
      d.reason = kNotFound;
      d.complete = false;
    }
  }
  if (named) {
    d.provider_name = row.name;
    d.provider_id = row.id;
  }
  return d;
}

bool checked_online(const ProviderRow& row) {
  return (row.kind == SignInKind::Google || row.kind == SignInKind::Password) && row.imap && row.from_autoconfig;
}

Discovery offline(std::string_view address) { return offline(address, ProviderTables::built_in()); }

Discovery offline(std::string_view address, const ProviderTables& tables) {
  const std::string_view trimmed = orvel_text::trim_white_space(address);
  const auto at = trimmed.rfind('@');
  std::string domain(at == std::string_view::npos ? std::string_view{} : trimmed.substr(at + 1));
  while (domain.ends_with('.')) domain.pop_back();
  orvel_text::ascii_lower_in_place(domain);
  if (const ProviderRow* row = tables.by_domain(domain)) {
    const DiscoverySource source = checked_online(*row) ? DiscoverySource::Autoconfig : DiscoverySource::KnownProvider;
    return answer(trimmed, domain, *row, source, true);
  }
  Discovery d;
  d.address = std::string(trimmed);
  d.provider = ProviderKind::Unknown;
  d.sign_in = SignIn::Password{};
  d.source = DiscoverySource::Guess;
  d.complete = false;
  d.reason = kOffline;
  return d;
}

bool valid_host(std::string_view host) {
  if (host == "localhost") return true;
  if (host.size() > 253 || host.find('.') == std::string_view::npos) return false;
  for (;;) {
    const auto dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 63 || part.front() == '-' || part.back() == '-') return false;
    for (char c : part)
      if (!((c >= 'a' && c <= 'z') || is_digit(c) || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

}  // namespace source_gmail::discover
