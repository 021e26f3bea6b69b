// Token requests to a Microsoft tenant and reading their answers.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <initializer_list>

#include "orvel_core/json/json.hpp"
#include "orvel_core/json/value.hpp"
#include "orvel_core/wipe.hpp"
#include "orvel_source/reasons.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"
#include "orvel_core/base64url.hpp"
#include "source_gmail/http/call.hpp"
#include "source_gmail/http/transport.hpp"
#include "source_gmail/microsoft.hpp"

namespace source_gmail::microsoft {
namespace {

using orvel_core::Err;
using orvel_core::SecretText;
using orvel_source::FailureKind;
using orvel_source::Kept;
namespace json = orvel_core::json;

constexpr std::uint64_t kDefaultLifetime = 3600;
constexpr std::uint64_t kShortestLifetime = 60;
constexpr std::uint64_t kLongestLifetime = 86400;
constexpr std::size_t kAddressLimit = 254;

SourceError refusal(FailureKind kind, Kept word) {
  return SourceError::Provider{orvel_source::client_failure(kind, word)};
}

// Digits with at most one leading "+", fitting 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

const json::Value* member(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.find(key) : nullptr;
}

std::string_view text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m != nullptr && m->is_string() ? m->as_string() : std::string_view();
}

std::uint64_t lifetime_of(const json::Value& answer) {
  std::uint64_t seconds = kDefaultLifetime;
  if (const json::Value* m = member(answer, "expires_in")) {
    if (m->is_unsigned()) {
      seconds = m->as_unsigned();
    } else if (m->is_string()) {
      seconds = decimal(m->as_string()).value_or(kDefaultLifetime);
    }
  }
  return std::clamp(seconds, kShortestLifetime, kLongestLifetime);
}

bool address_char(char32_t c) {
  if (c <= 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  return !orvel_text::is_white_space(c);
}

std::optional<std::string> address_of(std::string_view text) {
  if (text.find('@') == std::string_view::npos || text.size() > kAddressLimit) return std::nullopt;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    i += orvel_text::next_char(text, i, c);
    if (!address_char(c)) return std::nullopt;
  }
  return orvel_text::ascii_lower(text);
}

struct Identity {
  std::optional<std::string> address;
  std::optional<std::string> tenant;
};

// The claims of an ID token that name the account; the token's signature is
// not checked, as it came straight from the token endpoint over TLS.
Identity identity_of(std::string_view id_token) {
  const std::size_t first = id_token.find('.');
  if (first == std::string_view::npos) return {};
  std::string_view payload = id_token.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto decoded = orvel_core::from_base64url(payload, false);
  if (!decoded) return {};
  auto claims = json::from_bytes<json::Value>(*decoded);
  if (!claims) return {};
  Identity out;
  if (const json::Value* email = member(*claims, "email"); email != nullptr && email->is_string()) {
    out.address = address_of(email->as_string());
  } else if (const json::Value* name = member(*claims, "preferred_username"); name != nullptr && name->is_string()) {
    out.address = address_of(name->as_string());
  }
  if (const json::Value* tid = member(*claims, "tid"); tid != nullptr && tid->is_string()) {
    if (well_formed_tenant(tid->as_string())) out.tenant = std::string(tid->as_string());
  }
  return out;
}

// Overwrites every text of a parsed answer (tokens among them) before the
// tree's memory is released.
void wipe_texts(const json::Value& v) {
  const auto wipe_view = [](std::string_view t) {
    orvel_core::wipe_bytes(const_cast<char*>(t.data()), t.size());
  };
  if (v.is_string()) {
    wipe_view(v.as_string());
  } else if (v.is_array()) {
    for (const auto& e : v.as_array()) wipe_texts(e);
  } else if (v.is_object()) {
    for (const auto& f : v.as_object()) {
      wipe_texts(f.value);
      wipe_view(f.key);
    }
  }
}

bool number_in(std::string_view number, std::initializer_list<std::string_view> list) {
  for (auto n : list)
    if (n == number) return true;
  return false;
}

}  // namespace

SourceError reason(std::string_view error, std::string_view description) {
  std::optional<std::string_view> number;
  description = orvel_text::trim_white_space_start(description);
  if (description.starts_with("AADSTS")) {
    std::string_view rest = description.substr(6);
    std::size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    number = rest.substr(0, n);
  }
  const auto is = [&](std::initializer_list<std::string_view> list) { return number && number_in(*number, list); };

  if (is({"65001", "90094", "90008"}) || error == "consent_required")
    return refusal(FailureKind::Permission, "msConsentNeedsAdmin");
  if (is({"53003", "50105", "53000", "530003", "7000112"})) return refusal(FailureKind::Permission, "msTenantBlocksApp");
  if (is({"50020", "50194", "700016", "500200", "9002331", "9002332"}))
    return refusal(FailureKind::Permission, "msWrongAccountType");
  if (is({"50011", "500113"})) return refusal(FailureKind::InvalidRequest, "msRedirectNotRegistered");
  if (is({"65004"})) return refusal(FailureKind::Permission, "msDeclined");
  if (is({"700025", "7000218"})) return refusal(FailureKind::InvalidRequest, "msNotPublicClient");
  if (error == "access_denied") return refusal(FailureKind::Permission, "msDeclined");
  if (is({"70008", "50173", "50076", "50079", "54005", "50148", "700082", "700084"}))
    return SourceError::Authorization{};
  if (error == "invalid_grant") return SourceError::Authorization{};
  if (error == "invalid_client") return refusal(FailureKind::InvalidRequest, "msNotPublicClient");
  if (error == "unauthorized_client") return refusal(FailureKind::Permission, "msWrongAccountType");
  if (error == "interaction_required") return SourceError::Authorization{};
  if (error == "temporarily_unavailable") return SourceError::Offline{};
  return refusal(FailureKind::InvalidResponse, "msRefused");
}

Result<Grant> token_answer(std::uint16_t status, std::span<const std::byte> body) {
  auto parsed = json::from_bytes<json::Value>(body);
  if (!parsed) return Err(refusal(FailureKind::InvalidResponse, "msRefused"));
  const json::Value& answer = *parsed;
  struct Wipe {
    const json::Value& v;
    ~Wipe() { wipe_texts(v); }
  } wipe{answer};
  if (status < 200 || status > 299 || member(answer, "error") != nullptr)
    return Err(reason(text_of(answer, "error"), text_of(answer, "error_description")));

  const json::Value* access = member(answer, "access_token");
  if (access == nullptr || !access->is_string() || access->as_string().empty() ||
      access->as_string().size() > kTokenLimit)
    return Err(SourceError::Protocol{});
  Grant grant;
  grant.access_token.assign(access->as_string());
  if (const json::Value* refresh = member(answer, "refresh_token");
      refresh != nullptr && refresh->is_string() && !refresh->as_string().empty() &&
      refresh->as_string().size() <= kTokenLimit)
    grant.refresh_token.emplace(refresh->as_string());
  grant.lifetime = lifetime_of(answer);
  if (const json::Value* id = member(answer, "id_token"); id != nullptr && id->is_string()) {
    Identity who = identity_of(id->as_string());
    grant.address = std::move(who.address);
    grant.tenant = std::move(who.tenant);
  }
  return grant;
}

namespace {

// The form-encoded POST of `form` to the registration's token endpoint.
Result<http::HttpRequest> token_request(const Form& form, const Client& registration) {
  auto ends = endpoints(registration);
  if (!ends) return Err(std::move(ends).error());
  http::HttpRequest request;
  request.method = "POST";
  request.url = std::string(ends->token.buffer());
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  std::string body;
  for (const auto& [name, value] : form) {
    if (!body.empty()) body += '&';
    http::append_form(body, name);
    body += '=';
    http::append_form(body, value.expose());
  }
  request.body = std::move(body);
  request.answer_limit = kAnswerLimit;
  return request;
}

// Sends the form to the registration's token endpoint with a client of its
// own and gives the answer as it came; a request that gets no answer is
// Offline.
boost::asio::awaitable<Result<http::HttpAnswer>> send_form(const Form& form, const Client& registration) {
  auto request = token_request(form, registration);
  if (!request) co_return Err(std::move(request).error());
  auto http_client = client();
  if (!http_client) co_return Err(std::move(http_client).error());
  auto sent = co_await (*http_client)->send(std::move(*request));
  if (!sent) co_return Err(SourceError::Offline{});
  co_return std::move(*sent);
}

}  // namespace

boost::asio::awaitable<Result<Grant>> post_token(Form form, Client registration) {
  auto sending = send_form(form, registration);
  auto sent = co_await std::move(sending);
  if (!sent) co_return Err(std::move(sent).error());
  http::HttpAnswer& answer = *sent;
  // The answer may carry tokens: wiped on every way out.
  orvel_core::WipeOnExit wipe(answer.body);

  if (answer.status == 429 || answer.status == 503) {
    auto failure = orvel_source::client_failure(FailureKind::RateLimited, orvel_source::Kept("rateLimited"));
    if (auto value = answer.header("retry-after"))
      failure.retry_after = http::retry_after_rounded_up(*value, std::chrono::system_clock::now());
    co_return Err(SourceError::Provider{failure});
  }
  if (answer.over_limit) co_return Err(SourceError::Limit{});
  co_return token_answer(answer.status, std::as_bytes(std::span(answer.body.data(), answer.body.size())));
}

boost::asio::awaitable<Result<RawAnswer>> post_form(Form form, Client registration) {
  auto sending = send_form(form, registration);
  auto sent = co_await std::move(sending);
  if (!sent) co_return Err(std::move(sent).error());
  if (sent->over_limit) co_return Err(SourceError::Limit{});
  co_return RawAnswer{sent->status, std::string(sent->body.begin(), sent->body.end())};
}

std::vector<std::pair<std::string, std::string>> refusal_facts(std::uint16_t status, std::string_view body) {
  auto parsed = json::from_bytes<json::Value>(std::as_bytes(std::span(body.data(), body.size())));
  const json::Value answer = parsed ? std::move(*parsed) : json::Value();
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("token.status", std::to_string(status));

  const json::Value* error = member(answer, "error");
  std::string error_text;
  if (error != nullptr && error->is_string()) {
    const std::string_view e = error->as_string();
    std::size_t at = 0;
    for (std::size_t k = 0; k < 64 && at < e.size(); ++k) at += orvel_text::decode(e, at).len;
    error_text = std::string(e.substr(0, at));
  }
  out.emplace_back("token.error", std::move(error_text));

  std::string aadsts = "none said";
  if (const json::Value* d = member(answer, "error_description"); d != nullptr && d->is_string()) {
    std::string_view text = orvel_text::trim_white_space_start(d->as_string());
    if (text.starts_with("AADSTS")) {
      std::size_t n = 6;
      while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
      if (n > 6) aadsts = std::string(text.substr(0, n));
    }
  }
  out.emplace_back("token.aadsts", std::move(aadsts));

  std::string codes = "none said";
  if (const json::Value* c = member(answer, "error_codes"); c != nullptr && c->is_array() && !c->as_array().empty()) {
    codes.clear();
    for (const auto& e : c->as_array()) {
      if (!codes.empty()) codes += ',';
      codes += json::render(e);
    }
  }
  out.emplace_back("token.error_codes", std::move(codes));
  return out;
}

}  // namespace source_gmail::microsoft
