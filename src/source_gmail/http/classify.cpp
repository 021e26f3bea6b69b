#include "source_gmail/http/classify.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>

namespace source_gmail::http {

namespace classify_detail {

using orvel_core::json::Value;
using orvel_source::FailureKind;
using orvel_source::ProviderFailure;
using orvel_source::SendFailure;
using orvel_source::SourceError;

// The reason words of Gmail API and token endpoint errors, in both forms the
// answers use. Anything else is reported as "unrecognized".
constexpr std::array<std::string_view, 33> kReasons = {
    "invalid_grant",
    "invalid_client",
    "access_denied",
    "insufficientPermissions",
    "forbidden",
    "authError",
    "accessNotConfigured",
    "badRequest",
    "invalidArgument",
    "invalidParameter",
    "invalid",
    "parseError",
    "notFound",
    "failedPrecondition",
    "domainPolicy",
    "userRateLimitExceeded",
    "rateLimitExceeded",
    "quotaExceeded",
    "dailyLimitExceeded",
    "ACCESS_TOKEN_SCOPE_INSUFFICIENT",
    "SERVICE_DISABLED",
    "RATE_LIMIT_EXCEEDED",
    "QUOTA_EXCEEDED",
    "INVALID_ARGUMENT",
    "PERMISSION_DENIED",
    "RESOURCE_EXHAUSTED",
    "NOT_FOUND",
    "UNAUTHENTICATED",
    "FAILED_PRECONDITION",
    "backendError",
    "internalError",
    "UNAVAILABLE",
    "INTERNAL",
};

// The error domains worth naming: Gmail's own, Google's generic ones, and the
// hosts that report a disabled API.
constexpr std::array<std::string_view, 6> kDomains = {
    "gmail", "global", "usageLimits", "googleapis.com", "gmail.googleapis.com", "serviceusage.googleapis.com",
};

// The reasons of a rate or quota refusal.
constexpr std::array<std::string_view, 6> kRateWords = {
    "rateLimitExceeded", "userRateLimitExceeded", "quotaExceeded",
    "dailyLimitExceeded", "RATE_LIMIT_EXCEEDED", "QUOTA_EXCEEDED",
};

// Field names a trace may show in a "fields" value.
constexpr std::array<std::string_view, 28> kTraceFields = {
    "id",           "threadId",    "labelIds",  "internalDate", "sizeEstimate", "snippet",       "payload",
    "headers",      "mimeType",    "filename",  "partId",       "body",         "size",          "attachmentId",
    "data",         "parts",       "messages",  "emailAddress", "historyId",    "labels",        "name",
    "type",         "nextPageToken", "history", "messagesAdded", "labelsAdded", "labelsRemoved", "messagesDeleted",
};

const Value* json_member(const Value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->find(key);
}

const Value* array_member(const Value* v, std::string_view key) {
  const Value* a = json_member(v, key);
  return a != nullptr && a->is_array() ? a : nullptr;
}

std::optional<std::string_view> text_of(const Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// The first element of `list` that is an object with a "reason" member.
const Value* first_reason_item(const Value* list) {
  if (list == nullptr) return nullptr;
  for (const Value& item : list->as_array()) {
    if (item.is_object() && item.find("reason") != nullptr) return &item;
  }
  return nullptr;
}

template <std::size_t N>
std::optional<std::string_view> known_word(const std::array<std::string_view, N>& words, std::string_view w) {
  for (std::string_view k : words) {
    if (k.size() == w.size() && k == w) return k;
  }
  return std::nullopt;
}

std::string_view reason_word(std::string_view w) {
  std::optional<std::string_view> k = known_word(kReasons, w);
  if (!k) return "unrecognized";
  if (*k == "SERVICE_DISABLED" || *k == "accessNotConfigured") return "apiNotEnabled";
  return *k;
}

FailureKind refusal_kind_of(std::uint16_t status, bool throttled) {
  if (throttled || status == 429) return FailureKind::RateLimited;
  if (status == 400 || status == 422) return FailureKind::InvalidRequest;
  if (status == 401 || status == 403) return FailureKind::Permission;
  if (status == 404) return FailureKind::NotFound;
  if (status >= 500 && status <= 599) return FailureKind::Unavailable;
  return FailureKind::Refused;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool sender_words(std::string_view m) {
  return contains(m, "sender") || contains(m, "from address") || contains(m, "send-as");
}

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = path.find('/', from);
    if (at == std::string_view::npos) {
      out.push_back(path.substr(from));
      return out;
    }
    out.push_back(path.substr(from, at - from));
    from = at + 1;
  }
}

bool small_count(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return false;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 500) return false;
  }
  return true;
}

bool known_fields(std::string_view v) {
  std::size_t from = 0;
  while (from <= v.size()) {
    std::size_t at = v.find_first_of("(),/", from);
    std::string_view word = v.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    if (!word.empty() && !known_word(kTraceFields, word)) return false;
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  return true;
}

std::string outline_entry(std::string_view key, std::string_view value) {
  auto with = [&](std::string_view k) {
    std::string e(k);
    e += '=';
    e += value;
    return e;
  };
  if (key == "format") {
    if (value == "metadata" || value == "minimal" || value == "full") return with(key);
    return "format";
  }
  if (key == "fields") return known_fields(value) ? with(key) : std::string("fields");
  if (key == "maxResults") return small_count(value) ? with(key) : std::string("maxResults");
  if (key == "labelIds" || key == "pageToken" || key == "startHistoryId" || key == "metadataHeaders" ||
      key == "includeSpamTrash") {
    return std::string(key);
  }
  return "other";
}

}  // namespace classify_detail

using namespace classify_detail;

SourceError issue(std::uint16_t status, const Value& answer, bool throttled) {
  const Value* error = json_member(&answer, "error");
  const Value* item = first_reason_item(array_member(error, "errors"));
  if (item == nullptr) item = first_reason_item(array_member(error, "details"));

  std::optional<std::string_view> word = text_of(json_member(item, "reason"));
  if (!word) word = text_of(json_member(error, "status"));
  if (!word) word = text_of(error);

  std::string_view reason = word ? reason_word(*word) : std::string_view("absent");
  std::string_view domain = "absent";
  if (item != nullptr) {
    if (std::optional<std::string_view> d = text_of(json_member(item, "domain"))) {
      domain = known_word(kDomains, *d).value_or("unrecognized");
    }
  }
  return SourceError::Provider{ProviderFailure{refusal_kind_of(status, throttled), status, orvel_source::Kept(reason),
                                               orvel_source::Kept(domain), std::nullopt}};
}

SourceError send_failure(std::uint16_t status, const Value& answer) {
  std::string_view message = text_of(json_member(json_member(&answer, "error"), "message")).value_or("");
  const std::string m = lowered(message);
  auto rejected = [](SendFailure f) { return SourceError::SendRejected{std::move(f)}; };
  switch (status) {
    case 400:
      if (contains(m, "too large") || contains(m, "too big") || contains(m, "size limit") || contains(m, "payload") ||
          (contains(m, "exceed") && (contains(m, "size") || contains(m, "limit") || contains(m, "bytes")))) {
        return rejected(SendFailure::MessageTooLarge{});
      }
      if (sender_words(m)) return rejected(SendFailure::SenderNotAllowed{});
      if (contains(m, "recipient") || contains(m, "to header")) return rejected(SendFailure::RecipientRefused{});
      break;
    case 401:
      return rejected(SendFailure::SignInNeeded{});
    case 403:
      if (sender_words(m)) return rejected(SendFailure::SenderNotAllowed{});
      break;
    case 408:
      return SourceError::Uncertain{};
    case 413:
      return rejected(SendFailure::MessageTooLarge{});
    default:
      break;
  }
  return rejected(SendFailure::server(status, message));
}

SourceError transport(const TransportFailure& failure) {
  switch (failure.kind) {
    case TransportFailure::Kind::Tls:
      return SourceError::Tls{};
    case TransportFailure::Kind::Connect:
    case TransportFailure::Kind::Refused:
      return SourceError::NotSent{};
    case TransportFailure::Kind::Timeout:
    case TransportFailure::Kind::Other:
      break;
  }
  // A failure before the request went out (the client's own refusal, a
  // time-out while connecting) never reached the server either.
  return failure.sent ? SourceError(SourceError::Offline{}) : SourceError(SourceError::NotSent{});
}

std::string_view path_template(std::string_view path) {
  const std::vector<std::string_view> s = split(path);
  if (s.size() == 1) {
    if (s[0] == "labels") return "/gmail/v1/users/me/labels";
    if (s[0] == "messages") return "/gmail/v1/users/me/messages";
    if (s[0] == "profile") return "/gmail/v1/users/me/profile";
    if (s[0] == "history") return "/gmail/v1/users/me/history";
  } else if (s.size() == 2) {
    if (s[0] == "threads") return "/gmail/v1/users/me/threads/{thread}";
    if (s[0] == "messages") return "/gmail/v1/users/me/messages/{message}";
  } else if (s.size() == 4 && s[0] == "messages" && s[2] == "attachments") {
    return "/gmail/v1/users/me/messages/{message}/attachments/{attachment}";
  }
  return "/{resource}";
}

std::string_view call_name(std::string_view method, std::string_view path) {
  path = path.substr(0, path.find('?'));
  const std::vector<std::string_view> s = split(path);
  const bool read = method == "GET";
  const std::string_view first = s[0];
  switch (s.size()) {
    case 1:
      if (first == "profile") return "getProfile";
      if (first == "history") return "history.list";
      if (first == "threads") return "threads.list";
      if (first == "labels") return read ? "labels.list" : "labels.create";
      if (first == "drafts") return read ? "drafts.list" : "drafts.create";
      if (first == "messages") return "messages.list";
      break;
    case 2:
      if (first == "labels") return read ? "labels.get" : "labels.patch";
      if (first == "drafts") {
        if (s[1] == "send") return "drafts.send";
        return read ? "drafts.get" : "drafts.update";
      }
      if (first == "threads" && read) return "threads.get";
      if (first == "messages") {
        if (s[1] == "send") return "messages.send";
        if (s[1] == "batchModify") return "messages.batchModify";
        if (read) return "messages.get";
      }
      if (first == "settings" && s[1] == "sendAs") return "settings.sendAs.list";
      break;
    case 3:
      if (first == "threads" && s[2] == "modify") return "threads.modify";
      if (first == "messages") {
        if (s[2] == "trash") return "messages.trash";
        if (s[2] == "untrash") return "messages.untrash";
        if (s[2] == "modify") return "messages.modify";
      }
      if (first == "settings" && s[1] == "sendAs") return "settings.sendAs.get";
      break;
    case 4:
      if (first == "messages" && s[2] == "attachments") return "messages.attachments.get";
      break;
    default:
      break;
  }
  if (first == "settings") return "settings";
  return "a Gmail call";
}

std::string query_outline(const std::vector<std::pair<std::string, std::string>>& query) {
  std::set<std::string> entries;
  for (const auto& [key, value] : query) entries.insert(outline_entry(key, value));
  std::string out;
  for (const std::string& e : entries) {
    if (!out.empty()) out += ' ';
    out += e;
  }
  return out;
}

std::string trace_line(std::string_view method, std::string_view path_template,
                       const std::vector<std::pair<std::string, std::string>>& query,
                       std::optional<std::uint16_t> status, const ProviderFailure* failure) {
  std::string line = "http method=";
  line += method;
  line += " path=";
  line += path_template;
  line += " query=[";
  line += query_outline(query);
  line += "] status=";
  line += status ? std::to_string(*status) : std::string("no-response");
  if (failure != nullptr) {
    line += " reason=";
    line += failure->reason.view();
    line += " domain=";
    line += failure->domain.view();
  }
  return line;
}

void trace(bool on, std::string_view method, std::string_view path_template,
           const std::vector<std::pair<std::string, std::string>>& query, std::optional<std::uint16_t> status,
           const ProviderFailure* failure) {
  if (!on) return;
  std::string line = trace_line(method, path_template, query, status, failure);
  line += '\n';
  // One write under the stream's own lock, so lines of calls at once never mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

bool rate_limited(std::uint16_t status, const Value& answer) {
  if (status == 429) return true;
  if (status != 403) return false;
  const Value* error = json_member(&answer, "error");
  if (std::optional<std::string_view> s = text_of(json_member(error, "status")); s && *s == "RESOURCE_EXHAUSTED") {
    return true;
  }
  for (std::string_view list : {std::string_view("errors"), std::string_view("details")}) {
    const Value* a = array_member(error, list);
    if (a == nullptr) continue;
    for (const Value& item : a->as_array()) {
      std::optional<std::string_view> r = text_of(json_member(&item, "reason"));
      if (r && known_word(kRateWords, *r)) return true;
    }
  }
  return false;
}

}  // namespace source_gmail::http
