#include "source_gmail/microsoft.hpp"

#include <boost/url/parse.hpp>

#include "orvel_core/json/json.hpp"
#include "orvel_source/reasons.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "source_gmail/http/curl_client.hpp"

namespace source_gmail::microsoft {
namespace {

using orvel_core::Err;
using orvel_source::FailureKind;

constexpr orvel_source::Kept kClientInvalid = "msClientInvalid";

bool hex(char c) { return orvel_text::hex_value(c) >= 0; }

bool tenant_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// The scheme, host and port of a loopback test server's base URL.
Result<std::string> test_origin(std::string_view base) {
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) return Err(SourceError::Protocol{});
  const boost::urls::url_view& url = *parsed;
  const std::string host = orvel_text::ascii_lower(url.encoded_host());
  if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") return Err(SourceError::Protocol{});
  const auto scheme = url.scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https)
    return Err(SourceError::Protocol{});
  if (url.has_userinfo()) return Err(SourceError::Protocol{});
  std::string origin = scheme == boost::urls::scheme::http ? "http://" : "https://";
  origin += host;
  if (url.has_port()) {
    origin += ':';
    origin += url.port();
  }
  return origin;
}

}  // namespace

std::string Client::to_json(const Client& client) { return orvel_core::json::to_text(client); }

orvel_core::Result<Client, orvel_core::json::Error> Client::from_json(std::string_view text) {
  return orvel_core::json::from_text<Client>(text);
}

bool well_formed_app(std::string_view text) {
  static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  std::size_t at = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    if (g > 0) {
      if (at >= text.size() || text[at] != '-') return false;
      ++at;
    }
    for (std::size_t i = 0; i < kGroups[g]; ++i, ++at)
      if (at >= text.size() || !hex(text[at])) return false;
  }
  return at == text.size();
}

bool well_formed_tenant(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text)
    if (!tenant_char(c)) return false;
  return true;
}

std::optional<Client> built_in() { return detail::built_in_of(settings::built_in_app(), settings::built_in_tenant()); }

std::optional<Client> detail::built_in_of(std::string_view app, std::string_view tenant) {
  app = orvel_text::trim_white_space(app);
  tenant = orvel_text::trim_white_space(tenant);
  if (tenant.empty()) tenant = "consumers";
  if (!well_formed_app(app) || !well_formed_tenant(tenant)) return std::nullopt;
  return Client{std::string(app), std::string(tenant), std::nullopt, Source::builtIn};
}

Result<TenantEndpoints> endpoints(const Client& client) {
  if (!well_formed_app(client.app) || !well_formed_tenant(client.tenant))
    return Err(SourceError::Provider{orvel_source::client_failure(FailureKind::InvalidRequest, kClientInvalid)});
  std::string origin;
  if (client.base) {
    auto o = test_origin(*client.base);
    if (!o) return Err(std::move(o).error());
    origin = std::move(*o);
  } else {
    origin = settings::login_origin();
  }
  const std::string prefix = origin + "/" + client.tenant + "/oauth2/v2.0/";
  const std::string authorize_text = prefix + "authorize";
  const std::string token_text = prefix + "token";
  auto authorize = boost::urls::parse_uri(authorize_text);
  auto token = boost::urls::parse_uri(token_text);
  if (!authorize || !token) return Err(SourceError::Protocol{});
  return TenantEndpoints{boost::urls::url(*authorize), boost::urls::url(*token)};
}

Result<std::shared_ptr<http::HttpClient>> client() {
  http::CurlSettings settings;
  settings.default_verify_paths = true;
  settings.connect_timeout = std::chrono::milliseconds(12000);
  settings.request_timeout = std::chrono::milliseconds(30000);
  return http::curl_client(std::move(settings));
}

}  // namespace source_gmail::microsoft
