#include "source_gmail/http/upload.hpp"

#include <boost/url.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_source/reasons.hpp"
#include "source_gmail/http/answer_read.hpp"
#include "source_gmail/http/call.hpp"
#include "source_gmail/http/classify.hpp"
#include "source_gmail/http/pace.hpp"

namespace source_gmail::http {

namespace upload_detail {

namespace asio = boost::asio;
namespace urls = boost::urls;
using orvel_core::Err;
using orvel_core::SecretText;
using orvel_source::FailureKind;
using orvel_source::ProviderFailure;

constexpr std::uint32_t kMostChunkRetries = 6;
constexpr std::chrono::milliseconds kChunkTimeout{120000};
constexpr std::uint64_t kUploadAnswerLimit = 65536;

SourceError upload_unsupported() { return SourceError(SourceError::Unsupported{}); }
SourceError upload_protocol() { return SourceError(SourceError::Protocol{}); }

SourceError upload_client_failure(FailureKind kind, orvel_source::Kept reason) {
  return SourceError(SourceError::Provider{orvel_source::client_failure(kind, reason)});
}

// Visible ASCII and tabs only: a header that is anything else is not used.
bool visible_only(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c > 0x20 && c < 0x7f); });
}

bool upload_origin_same(urls::url_view a, urls::url_view b) {
  return a.scheme_id() == b.scheme_id() && a.scheme() == b.scheme() && a.host() == b.host() &&
         a.port_number() == b.port_number() && a.port() == b.port();
}

// The upload URL: the call's target with "/gmail/" in its path turned into
// "/upload/gmail/".
std::optional<std::string> upload_url(urls::url_view base, std::string_view path) {
  std::optional<std::string> target = call_target(base, path);
  if (!target) return std::nullopt;
  try {
    auto parsed = urls::parse_uri(*target);
    if (!parsed) return std::nullopt;
    urls::url out = *parsed;
    std::string p(out.encoded_path());
    const auto at = p.find("/gmail/");
    if (at == std::string::npos) return std::nullopt;
    p.replace(at, 7, "/upload/gmail/");
    out.set_encoded_path(p);
    return std::string(out.buffer());
  } catch (const std::exception&) {
    return std::nullopt;  // Boost.URL throws on size limits
  }
}

// The upload location of a start answer, when it is on the API's origin.
std::optional<std::string> location_of(const HttpAnswer& a, std::string_view upload, urls::url_view api) {
  auto h = a.header("location");
  if (!h || h->empty() || !visible_only(*h)) return std::nullopt;
  try {
    auto ref = urls::parse_uri_reference(*h);
    auto base = urls::parse_uri(upload);
    if (!ref || !base) return std::nullopt;
    urls::url out;
    if (!urls::resolve(*base, *ref, out)) return std::nullopt;
    if (!upload_origin_same(out, api)) return std::nullopt;
    return std::string(out.buffer());
  } catch (const std::exception&) {
    return std::nullopt;  // Boost.URL throws on size limits
  }
}

// The bytes the server holds after a 308: "bytes=0-N" gives N + 1, anything
// else nothing.
std::uint64_t range_held(const HttpAnswer& a, std::uint64_t total) {
  auto h = a.header("range");
  if (!h || !visible_only(*h)) return 0;
  std::string_view r = *h;
  constexpr std::string_view kLead = "bytes=0-";
  if (!r.starts_with(kLead)) return 0;
  r.remove_prefix(kLead.size());
  if (r.starts_with('+')) r.remove_prefix(1);
  if (r.empty()) return 0;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(r.data(), r.data() + r.size(), n);
  if (ec != std::errc() || end != r.data() + r.size()) return 0;
  if (n >= total) return total;
  return n + 1;
}

orvel_core::json::Value upload_refusal_json(HttpAnswer&& a) {
  auto text = bytes(std::move(a), kRefusalLimit);
  if (!text) return orvel_core::json::Value();
  auto v = orvel_core::json::parse(*text);
  if (!v) return orvel_core::json::Value();
  return std::move(*v);
}

asio::awaitable<void> upload_wait(Api& api, Clock::duration d) {
  if (api.pause)
    co_await api.pause(d);
  else
    co_await orvel_core::task::sleep(d);
}

void upload_tell(const Upload& u, std::uint64_t confirmed, std::uint64_t total) {
  if (u.progress) u.progress(confirmed, total);
}

}  // namespace upload_detail

using namespace upload_detail;

std::string_view upload_fields(const Upload& u) {
  return u.replace || u.path == "drafts" ? "id,message(id,threadId)" : "id,threadId";
}

std::string_view upload_call(const Upload& u) {
  if (u.path == "messages/send") return "messages.send";
  if (u.path == "messages/import") return "messages.import";
  return "drafts.upload";
}

asio::awaitable<Result<std::string>> upload_text(std::shared_ptr<Api> api, Upload u) {
  if (!api->write_scope.load() || !api->writes.load()) co_return Err(upload_unsupported());
  if (api->retired.load()) co_return Err(SourceError(SourceError::InvalidCheckpoint{}));
  const std::uint64_t total = u.message.size();
  std::optional<std::string> url = upload_url(api->endpoints.api, u.path);
  if (!url) co_return Err(upload_protocol());

  const std::string_view method = u.replace ? "PUT" : "POST";
  const std::string_view label = u.path == "messages/send"     ? "upload/messages/send"
                                 : u.path == "messages/import" ? "upload/messages/import"
                                                               : "upload/drafts";
  std::string start_url = *url;
  start_url += start_url.find('?') == std::string::npos ? '?' : '&';
  start_url += form_text({{"uploadType", "resumable"}, {"fields", std::string(upload_fields(u))}});
  const std::string metadata = orvel_core::json::to_text(u.metadata);

  bool refreshed = false;
  std::optional<SecretText> refused;
  SecretText token("");
  std::string location;

  // The start, once more after a 401 with a fresh token.
  for (;;) {
    auto t = co_await api->token(refused ? std::optional<std::string_view>(refused->expose()) : std::nullopt);
    if (!t) co_return Err(std::move(t).error());
    token = std::move(*t);
    refused.reset();
    co_await slot(PROJECT(), u.units, kProjectRate);
    std::optional<Ticket> ticket;
    {
      auto admitted = co_await api->admit(u.units);
      if (!admitted) co_return Err(std::move(admitted).error());
      ticket.emplace(std::move(*admitted));
    }
    if (!api->write_scope.load() || !api->writes.load()) co_return Err(upload_unsupported());

    HttpRequest start;
    start.method = std::string(method);
    start.url = start_url;
    start.headers = {{"Content-Type", "application/json; charset=UTF-8"},
                     {"X-Upload-Content-Type", "message/rfc822"},
                     {"X-Upload-Content-Length", std::to_string(total)}};
    start.bearer = token;
    start.body = metadata;
    start.answer_limit = kRefusalLimit;
    auto sent = co_await api->http->send(std::move(start));
    if (!sent) co_return Err(transport(sent.error()));
    const std::uint16_t status = sent->status;
    trace(api->tracing.load(), method, label, {}, status, nullptr);
    if (status == 401 && !refreshed) {
      refreshed = true;
      refused = token;
      continue;
    }
    if (status >= 200 && status <= 299) {
      auto where = location_of(*sent, *url, api->endpoints.api);
      if (!where) co_return Err(upload_protocol());
      location = std::move(*where);
      break;
    }
    auto json = upload_refusal_json(std::move(*sent));
    if (status == 429 || (status >= 500 && status <= 599))
      co_return Err(upload_client_failure(FailureKind::RateLimited, "uploadStart"));
    co_return Err(send_failure(status, json));
  }

  std::uint64_t confirmed = 0;
  std::uint32_t retries = 0;
  upload_tell(u, 0, total);
  for (;;) {
    if (u.cancel && u.cancel->load()) {
      HttpRequest drop;
      drop.method = "DELETE";
      drop.url = location;
      drop.bearer = token;
      drop.answer_limit = kRefusalLimit;
      (void)co_await api->http->send(std::move(drop));  // its outcome changes nothing
      co_return Err(upload_client_failure(FailureKind::InvalidRequest, orvel_source::reasons::kSendCancelled));
    }
    HttpRequest put;
    put.method = "PUT";
    put.url = location;
    put.bearer = token;
    put.timeout = kChunkTimeout;
    put.answer_limit = std::max(kUploadAnswerLimit, kRefusalLimit);
    if (retries > 0) {
      // After a failure, ask the server what it holds before going on.
      co_await upload_wait(*api, std::chrono::milliseconds(500) * (1u << std::min<std::uint32_t>(retries, 5)));
      put.headers = {{"Content-Range", "bytes */" + std::to_string(total)}, {"Content-Type", "message/rfc822"}};
      put.body = std::string();
    } else {
      const std::uint64_t end = std::min(total, confirmed + kChunkBytes);
      std::string range = "bytes " + std::to_string(confirmed) + "-" +
                          (end == 0 ? std::string("0") : std::to_string(end - 1)) + "/" + std::to_string(total);
      put.headers = {{"Content-Range", std::move(range)}, {"Content-Type", "message/rfc822"}};
      put.body = std::string(reinterpret_cast<const char*>(u.message.data()) + confirmed, end - confirmed);
    }
    auto sent = co_await api->http->send(std::move(put));
    if (!sent) {
      SourceError failure = transport(sent.error());
      if (std::holds_alternative<SourceError::Tls>(failure.v) || retries >= kMostChunkRetries) {
        if (confirmed >= total) co_return Err(SourceError(SourceError::Uncertain{}));
        co_return Err(std::move(failure));
      }
      ++retries;
      continue;
    }
    const std::uint16_t status = sent->status;
    if (status == 200 || status == 201) {
      upload_tell(u, total, total);
      auto text = bytes(std::move(*sent), kUploadAnswerLimit);
      if (!text) co_return Err(SourceError(SourceError::Uncertain{}));
      co_return std::move(*text);
    }
    if (status == 308) {
      confirmed = range_held(*sent, total);
      retries = 0;
      upload_tell(u, confirmed, total);
      continue;
    }
    if (status == 401 && !refreshed) {
      refreshed = true;
      auto t = co_await api->token(token.expose());
      if (!t) co_return Err(std::move(t).error());
      token = std::move(*t);
      retries = std::max<std::uint32_t>(retries, 1);
      continue;
    }
    if (status == 404 || status == 410) co_return Err(SourceError(SourceError::Offline{}));
    if ((status == 408 || status == 429 || (status >= 500 && status <= 599)) && retries < kMostChunkRetries) {
      ++retries;
      continue;
    }
    co_return Err(send_failure(status, upload_refusal_json(std::move(*sent))));
  }
}

}  // namespace source_gmail::http
