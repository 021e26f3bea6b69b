#include "source_gmail/token_answer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_source/reasons.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"

namespace source_gmail::oauth {
namespace {

using orvel_core::Err;
using orvel_source::FailureKind;
using orvel_source::ProviderFailure;
using orvel_source::SourceError;
namespace json = orvel_core::json;

constexpr std::string_view kModifyScope = "https://www.googleapis.com/auth/gmail.modify";
constexpr std::string_view kReadScope = "https://www.googleapis.com/auth/gmail.readonly";
constexpr std::array<std::string_view, 10> kGmailScopes = {
    "email",
    "openid",
    kModifyScope,
    kReadScope,
    "https://www.googleapis.com/auth/gmail.send",
    "https://www.googleapis.com/auth/gmail.labels",
    "https://www.googleapis.com/auth/gmail.compose",
    "https://www.googleapis.com/auth/gmail.metadata",
    "https://www.googleapis.com/auth/userinfo.email",
    "https://www.googleapis.com/auth/userinfo.profile",
};

// Longest use of an access token, and the most taken off its end.
constexpr uint64_t kLifetimeCap = 86400;
constexpr uint64_t kMarginCap = 60;

SourceError protocol() { return SourceError::Protocol{}; }
SourceError authorization() { return SourceError::Authorization{}; }

SourceError client_refusal(orvel_source::Kept reason) {
  return SourceError::Provider{orvel_source::client_failure(FailureKind::Permission, reason)};
}

orvel_source::Kept client_reason(ClientIssue issue) {
  switch (issue) {
    case ClientIssue::Deleted: return orvel_source::reasons::kClientDeleted;
    case ClientIssue::NotFound: return orvel_source::reasons::kClientNotFound;
    case ClientIssue::Disabled: return orvel_source::reasons::kClientDisabled;
    case ClientIssue::Invalid:
    case ClientIssue::RedirectMismatch: break;
  }
  return orvel_source::reasons::kClientInvalid;
}

// The refused call's failure in Google's fixed vocabulary. Only words from the
// tables below are ever kept; the answer's own texts never are.
constexpr std::array<std::string_view, 33> kReasons = {
    "invalid_grant", "invalid_client", "access_denied", "insufficientPermissions", "forbidden", "authError",
    "accessNotConfigured", "badRequest", "invalidArgument", "invalidParameter", "invalid", "parseError",
    "notFound", "failedPrecondition", "domainPolicy", "userRateLimitExceeded", "rateLimitExceeded",
    "quotaExceeded", "dailyLimitExceeded", "ACCESS_TOKEN_SCOPE_INSUFFICIENT", "SERVICE_DISABLED",
    "RATE_LIMIT_EXCEEDED", "QUOTA_EXCEEDED", "INVALID_ARGUMENT", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED",
    "NOT_FOUND", "UNAUTHENTICATED", "FAILED_PRECONDITION", "backendError", "internalError", "UNAVAILABLE",
    "INTERNAL"};
constexpr std::array<std::string_view, 6> kDomains = {"gmail",          "global",
                                                      "usageLimits",    "googleapis.com",
                                                      "gmail.googleapis.com", "serviceusage.googleapis.com"};

const json::Value* member(const json::Value* v, std::string_view key) {
  return v != nullptr && v->is_object() ? v->find(key) : nullptr;
}

const json::Value* reason_item(const json::Value* list) {
  if (list == nullptr || !list->is_array()) return nullptr;
  for (const auto& e : list->as_array())
    if (member(&e, "reason") != nullptr) return &e;
  return nullptr;
}

FailureKind status_kind(uint16_t status) {
  if (status == 429) return FailureKind::RateLimited;
  if (status == 400 || status == 422) return FailureKind::InvalidRequest;
  if (status == 401 || status == 403) return FailureKind::Permission;
  if (status == 404) return FailureKind::NotFound;
  if (status >= 500 && status <= 599) return FailureKind::Unavailable;
  return FailureKind::Refused;
}

ProviderFailure issue(uint16_t status, const json::Value& answer) {
  const json::Value* error = member(&answer, "error");
  const json::Value* item = reason_item(member(error, "errors"));
  if (item == nullptr) item = reason_item(member(error, "details"));

  orvel_source::Kept reason = "absent";
  const json::Value* word = member(item, "reason");
  if (word == nullptr || !word->is_string()) word = member(error, "status");
  if (word == nullptr || !word->is_string()) word = error;
  if (word != nullptr && word->is_string()) {
    reason = "unrecognized";
    for (std::string_view known : kReasons) {
      if (word->as_string() == known) {
        reason = (known == "SERVICE_DISABLED" || known == "accessNotConfigured") ? orvel_source::Kept("apiNotEnabled")
                                                                                   : orvel_source::Kept(known);
        break;
      }
    }
  }

  orvel_source::Kept domain = "absent";
  if (const json::Value* d = member(item, "domain"); d != nullptr && d->is_string()) {
    domain = "unrecognized";
    for (std::string_view known : kDomains)
      if (d->as_string() == known) domain = orvel_source::Kept(known);
  }
  return ProviderFailure{status_kind(status), status, reason, domain, std::nullopt};
}

std::string_view string_of(const json::Value* v) {
  return v != nullptr && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

orvel_core::Result<TokenAnswer, SourceError> granted(uint16_t, std::span<const std::byte> body, bool want_modify,
                                                     bool is_refresh) {
  auto read = json::from_bytes<Tokens>(body);
  if (!read) return Err(protocol());
  Tokens& t = *read;

  bool access = true;
  bool modify = want_modify;
  if (t.scope) {
    const auto list = orvel_text::split_white_space(*t.scope);
    bool has_modify = false, has_read = false;
    for (std::string_view w : list) {
      bool known = false;
      for (std::string_view g : kGmailScopes) known = known || w == g;
      if (!known) {
        if (std::getenv("ORVEL_LOG") != nullptr) {
          std::string line = "source-gmail: the token lists a scope not asked for: ";
          line += w;
          line += '\n';
          std::fwrite(line.data(), 1, line.size(), stderr);
        }
        return Err(client_refusal("unexpectedScope"));
      }
      has_modify = has_modify || w == kModifyScope;
      has_read = has_read || w == kReadScope;
    }
    if (want_modify && has_modify) {
      modify = true;
    } else if (want_modify && !is_refresh) {
      if (!has_read) return Err(client_refusal("readDenied"));
      modify = false;
    } else {
      access = has_read || has_modify;
      modify = false;
    }
  }
  if (!t.token_type || !orvel_text::ascii_iequals(*t.token_type, "bearer")) return Err(protocol());
  if (!access) return Err(authorization());
  if (!t.expires_in || t.expires_in->value == 0) return Err(protocol());
  if (!t.access_token || t.access_token->empty()) return Err(protocol());

  const uint64_t given = t.expires_in->value;
  const uint64_t lifetime = std::min(given, kLifetimeCap);
  const uint64_t margin = std::min(given, kMarginCap) / 2;
  TokenAnswer out;
  out.access.token = std::move(*t.access_token);
  out.access.expires_at = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime - margin);
  if (t.refresh_token && !t.refresh_token->empty()) out.refresh_token = std::move(*t.refresh_token);
  out.modify = modify;
  return out;
}

SourceError refused(uint16_t status, std::span<const std::byte> body) {
  json::Value answer;
  if (auto v = json::from_bytes<json::Value>(body)) answer = *std::move(v);
  ProviderFailure failure = issue(status, answer);
  const std::string_view error = string_of(member(&answer, "error"));
  if (error == "temporarily_unavailable") failure.kind = FailureKind::Unavailable;
  if (auto c = client_error(error, string_of(member(&answer, "error_description"))))
    return client_refusal(client_reason(*c));
  if (error == "invalid_grant" || error == "access_denied") return authorization();
  return SourceError::Provider{failure};
}

}  // namespace

std::optional<ClientIssue> client_error(std::string_view error, std::string_view description) {
  if (error == "deleted_client") return ClientIssue::Deleted;
  if (error == "invalid_client") {
    const std::string lower = orvel_text::ascii_lower(description);
    return lower.find("not found") != std::string::npos ? ClientIssue::NotFound : ClientIssue::Invalid;
  }
  if (error == "disabled_client") return ClientIssue::Disabled;
  if (error == "unauthorized_client") return ClientIssue::Invalid;
  if (error == "redirect_uri_mismatch") return ClientIssue::RedirectMismatch;
  return std::nullopt;
}

orvel_core::Result<TokenAnswer, SourceError> token_answer(uint16_t status, std::span<const std::byte> body,
                                                          bool want_modify, bool is_refresh) {
  if (status >= 200 && status <= 299) return granted(status, body, want_modify, is_refresh);
  return Err(refused(status, body));
}

bool seconds_text(std::string_view text, uint64_t& out) {
  std::string_view t = orvel_core::unicode::trim(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && end == t.data() + t.size();
}

void json_debug(std::string& out, const Seconds& s) { out += std::to_string(s.value); }

void json_debug(std::string& out, const Access& a) {
  out += "Access { token: ";
  json::debug(out, a.token);
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(a.expires_at - std::chrono::steady_clock::now());
  out += ", expires_in: ";
  out += std::to_string(left.count());
  out += "s }";
}

}  // namespace source_gmail::oauth
