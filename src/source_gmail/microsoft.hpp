#pragma once

// Microsoft sign-in for IMAP and SMTP: which app registration and tenant an
// account signs in with, the endpoints of that tenant, the HTTP client of
// every token request, and the token requests and their answers. Plain
// values; any thread. Tokens live in SecretText and are never printed.

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>
#include <boost/url/url.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_core/json/describe.hpp"
#include "orvel_core/json/error.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"
#include "orvel_source/error.hpp"

namespace source_gmail::http {
class HttpClient;
}

namespace source_gmail::microsoft {

using orvel_source::SourceError;
template <class T>
using Result = orvel_core::Result<T, SourceError>;

// Where a registration came from: the person's own, or the one built in.
enum class Source : std::uint8_t { own, builtIn };
BOOST_DESCRIBE_ENUM(Source, own, builtIn)

// The app registration and tenant of a Microsoft sign-in, kept with the
// account as JSON. `base` none means Microsoft's own identity platform; a
// text is the origin of a local test server.
struct Client {
  std::string app;
  std::string tenant;
  std::optional<std::string> base;
  Source source = Source::own;

  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"source", {}, orvel_core::json::Presence::Defaulted}};

  // One compact object: "app", "tenant", "base" (null when none), "source".
  // Empty when writing fails.
  static std::string to_json(const Client& client);
  // The object written by to_json; "source" may be left out (own), unknown
  // members are ignored, a repeated one is refused.
  static orvel_core::Result<Client, orvel_core::json::Error> from_json(std::string_view text);

  bool operator==(const Client&) const = default;
};
ORVEL_RECORD(Client, app, tenant, base, source)

// The authorization and token endpoints of a registration's tenant.
struct TenantEndpoints {
  boost::urls::url authorize;
  boost::urls::url token;
};

// True for a GUID of ASCII hex digits (8-4-4-4-12), nothing around it.
bool well_formed_app(std::string_view text);
// True for 1 to 128 ASCII letters, digits, "." and "-".
bool well_formed_tenant(std::string_view text);

// The registration built into the program, or none when the build has none.
std::optional<Client> built_in();

// The endpoints of the registration's tenant. A malformed app or tenant is
// the provider failure "msClientInvalid"; a base that is not a loopback
// http(s) origin without user information is Protocol.
Result<TenantEndpoints> endpoints(const Client& client);

// A new HTTP client for one token request: TLS 1.2 or 1.3 checked against the
// system's trust store, no redirects, no proxy, no retries, 12 s to connect
// and 30 s for a whole request.
Result<std::shared_ptr<http::HttpClient>> client();

// What a token answer grants. The lifetime is in seconds, 60 to 86,400.
struct Grant {
  orvel_core::SecretText access_token;
  std::optional<orvel_core::SecretText> refresh_token;
  std::optional<std::string> address;  // from the ID token, in small letters
  std::optional<std::string> tenant;   // from the ID token
  std::uint64_t lifetime = 3600;
};
ORVEL_RECORD(Grant, access_token, refresh_token, address, tenant, lifetime)

// The name and value pairs of a token request, sent form-encoded.
using Form = std::vector<std::pair<std::string, orvel_core::SecretText>>;

// Largest token answer read.
inline constexpr std::size_t kAnswerLimit = 262144;
// Longest access or refresh token taken.
inline constexpr std::size_t kTokenLimit = 16384;

// Posts the form to the registration's token endpoint with a client of its
// own: one request, no retries. A 429 or 503 is "rateLimited" with the
// answer's Retry-After; a failed request or body read is Offline.
boost::asio::awaitable<Result<Grant>> post_token(Form form, Client client);

// Reads the token endpoint's answer (the body stays the caller's).
Result<Grant> token_answer(std::uint16_t status, std::span<const std::byte> body);

// A token endpoint's answer as it came.
struct RawAnswer {
  std::uint16_t status = 0;
  std::string body;
};

// Posts the form to the registration's token endpoint as post_token does
// and gives the whole answer: Offline when the request or the body read
// fails, Limit for a body over kAnswerLimit.
boost::asio::awaitable<Result<RawAnswer>> post_form(Form form, Client client);

// The refresh token the provider facts post to learn how an endpoint
// refuses: no registration was ever given it.
inline constexpr std::string_view kFactsRefresh = "not-a-valid-refresh-token-facts";

// What a refusal of the token endpoint says, as four pairs in this order:
// "token.status", "token.error", "token.aadsts", "token.error_codes". A
// body that is no JSON counts as null.
std::vector<std::pair<std::string, std::string>> refusal_facts(std::uint16_t status, std::string_view body);

// The refusal for the identity platform's error code and description (empty
// texts when absent): a provider failure with a reason word, Authorization
// (sign in again) or Offline.
SourceError reason(std::string_view error, std::string_view description);

namespace settings {
// Settings of the build (only microsoft_built_in.cpp sees them).
std::string_view built_in_app() noexcept;
std::string_view built_in_tenant() noexcept;
// The https origin of the identity platform's login endpoints.
std::string_view login_origin() noexcept;
// The https origin of the mail resource the scopes name.
std::string_view mail_resource() noexcept;
}  // namespace settings

namespace detail {
// built_in() over given setting texts.
std::optional<Client> built_in_of(std::string_view app, std::string_view tenant);
}  // namespace detail

}  // namespace source_gmail::microsoft
