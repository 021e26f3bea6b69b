// The Gmail call routine: one asynchronous routine owns the whole life of
// every Gmail API call of an account (token, pace, admission, send, judging
// the answer, retries) and hands back the answer text or one SourceError.

#include "source_gmail/http/call.hpp"

#include <algorithm>
#include <limits>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/select.hpp"
#include "source_gmail/http/answer_read.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/http/classify.hpp"
#include "source_gmail/http/pace.hpp"

namespace source_gmail::http {

namespace call_detail {

namespace asio = boost::asio;
using orvel_core::Err;
using orvel_core::SecretText;
using orvel_source::ProviderFailure;
using orvel_source::SourceError;

// Every call reserves its start on the process-wide gate at this pace.
constexpr std::uint32_t kGateRate = 15000;
// Retries after failures that may not have reached the server's answer.
constexpr std::uint32_t kMostRetries = 4;
// Rate-limit retries, and the longest wait one may ask of a retry.
constexpr std::uint32_t kMostRateRetries = 4;
constexpr std::uint64_t kLongestRateWait = 30;
// A server error asking for a longer wait than this is not retried.
constexpr std::uint64_t kLongestServerWait = 5;

bool query_names(const Query& query, std::string_view name) {
  return std::any_of(query.begin(), query.end(), [&](const auto& p) { return p.first == name; });
}

bool retried_server_status(std::uint16_t status) {
  return status == 500 || status == 502 || status == 503 || status == 504;
}

std::uint64_t whole_seconds_up(std::chrono::milliseconds d) {
  const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  return (ms + 999) / 1000;
}

// The instant `seconds` from now, when the clock can hold it.
std::optional<Instant> instant_after(Instant now, std::uint64_t seconds) {
  using Rep = Clock::duration::rep;
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Instant::max() - now).count();
  if (seconds > static_cast<std::uint64_t>(std::max<Rep>(room, 0))) return std::nullopt;
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

}  // namespace call_detail

using namespace call_detail;

asio::awaitable<Result<std::string>> Api::call_m(std::string_view method, std::string_view path, Query query,
                                                 std::uint64_t answer_limit,
                                                 std::optional<orvel_core::json::Value> body,
                                                 std::uint32_t units) {
  std::string out;
  const Take keep = [&out](std::string text) -> Result<void> {
    out = std::move(text);
    return {};
  };
  Result<void> done = co_await call_taking(method, path, std::move(query), answer_limit, std::move(body), units, keep);
  if (!done) co_return Err(std::move(done).error());
  co_return out;
}

asio::awaitable<Result<void>> Api::call_taking(std::string_view method, std::string_view path, Query query,
                                               std::uint64_t answer_limit,
                                               std::optional<orvel_core::json::Value> body, std::uint32_t units,
                                               const Take& take) {
  const bool deleting = method == "DELETE";
  if (retired.load()) co_return Err(SourceError::InvalidCheckpoint{});
  if (units > kMostUnits) co_return Err(SourceError::Limit{});
  std::optional<std::string> target = call_target(endpoints.api, path);
  if (!target) co_return Err(SourceError::Protocol{});

  const bool writes_mail = body.has_value() || deleting;
  const bool retry_safe = !writes_mail;
  const bool asked_fields = query_names(query, "fields");
  const bool paged = query_names(query, "pageToken");
  const std::string_view verb = sent_method(method, body.has_value() && !deleting);
  const std::string_view shown_path = path_template(path);
  if (!query.empty()) {
    *target += target->find('?') == std::string::npos ? '?' : '&';
    *target += form_text(query);
  }
  std::optional<std::string> body_text;
  if (body && !deleting) body_text = orvel_core::json::to_text(*body);

  std::uint32_t retries = 0;
  std::uint32_t rate_retries = 0;
  bool renewed = false;
  std::optional<SecretText> rejected;

  for (;;) {
    if (retries > 0) {
      const auto wait = backoff(retries);
      if (pause)
        co_await pause(wait);
      else
        co_await orvel_core::task::sleep(wait);
    }

    // Held for one attempt; they end in the reverse order: the answer, the
    // ticket, the pacer, the token.
    Result<SecretText> token_now = co_await token(rejected ? std::optional<std::string_view>(rejected->expose())
                                                           : std::nullopt);
    rejected.reset();
    if (!token_now) co_return Err(std::move(token_now).error());

    co_await slot(PROJECT(), units, kGateRate);

    std::shared_ptr<orvel_source::download::Download> pacer = (co_await locals()).inventory_read;
    if (pacer) co_await pacer->wait(0);

    Result<Ticket> ticket = co_await admit(units);
    if (!ticket) co_return Err(std::move(ticket).error());
    if (retired.load()) co_return Err(SourceError::InvalidCheckpoint{});
    if (writes_mail) {
      if (Result<void> w = writable(); !w) co_return Err(std::move(w).error());
    }

    HttpRequest request;
    request.method = std::string(verb);
    request.url = *target;
    if (body_text) {
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = *body_text;
    }
    request.bearer = *token_now;
    // Room for a refusal's body too, which is judged under its own limit;
    // a successful body is held to the call's limit when it is read.
    request.answer_limit = std::max(answer_limit, kRefusalLimit);
    const Instant sent_at = Clock::now();
    auto sent = co_await http->send(std::move(request));

    if (!sent) {
      trace(tracing.load(), method, shown_path, query, std::nullopt, nullptr);
      SourceError failure = transport(sent.error());
      const bool not_sent = std::holds_alternative<SourceError::NotSent>(failure.v);
      const bool offline = std::holds_alternative<SourceError::Offline>(failure.v);
      if (retries < kMostRetries && (not_sent || (offline && retry_safe))) {
        ++retries;
        continue;
      }
      co_return Err(std::move(failure));
    }

    if (pacer) pacer->response(Clock::now() - sent_at);
    const std::uint16_t status = sent->status;

    if (status >= 200 && status <= 299) {
      trace(tracing.load(), method, shown_path, query, status, nullptr);
      Result<std::string> text = bytes(std::move(*sent), answer_limit);
      if (!text) {
        const bool offline = std::holds_alternative<SourceError::Offline>(text.error().v);
        if (offline && retry_safe && retries <= 3) {
          ++retries;
          continue;
        }
        co_return Err(std::move(text).error());
      }
      if (pacer) co_await pacer->wait(text->size());
      if (blank(*text)) {
        if (std::optional<std::string_view> meaning = blank_meaning(writes_mail, asked_fields)) {
          co_return take(std::string(*meaning));
        }
        if (retries < kMostRetries) {
          ++retries;
          continue;
        }
        std::string place(call_name(method, path));
        place += " (the answer): empty";
        co_return Err(SourceError::Provider{ProviderFailure::shape(place)});
      }
      co_return take(prepared(std::move(*text)));
    }

    // A refusal: judge it from its status, its Retry-After and its body.
    std::optional<std::uint64_t> wait_asked;
    if (std::optional<std::string_view> h = sent->header("retry-after")) {
      wait_asked = retry_after_whole_plus_one(*h, std::chrono::system_clock::now());
    }
    Result<std::string> refused_text = bytes(std::move(*sent), kRefusalLimit);
    orvel_core::json::Value answer;
    if (refused_text) {
      if (auto parsed = orvel_core::json::parse(*refused_text)) answer = std::move(*parsed);
    }
    const bool limited = rate_limited(status, answer);
    SourceError failure = issue(status, answer, limited);
    ProviderFailure& judged = std::get<SourceError::Provider>(failure.v).value;
    trace(tracing.load(), method, shown_path, query, status, &judged);

    if (path == "messages/send" && status >= 400 && status <= 499 && !limited) {
      co_return Err(send_failure(status, answer));
    }
    if (status == 401) {
      if (renewed) co_return Err(SourceError::Authorization{});
      renewed = true;
      rejected = std::move(*token_now);
      continue;
    }
    if (status == 400 && paged) co_return Err(SourceError::InvalidCheckpoint{});
    if (limited) {
      if (pacer) pacer->throttled();
      std::uint64_t delay = 0;
      if (wait_asked) {
        delay = *wait_asked;
      } else if (retry_safe) {
        delay = whole_seconds_up(orvel_source::download::retry_delay(rate_retries));
      } else {
        delay = std::uint64_t{1} << std::min<std::uint32_t>(rate_retries, 63);
      }
      const std::uint64_t wait = std::max<std::uint64_t>(delay, 1);
      std::optional<Instant> until = instant_after(Clock::now(), wait);
      if (!until) co_return Err(SourceError::Limit{});
      budget.lock()->throttle(*until);
      wake();
      if (retry_safe && delay <= kLongestRateWait && rate_retries <= kMostRateRetries) {
        ++rate_retries;
        continue;
      }
      judged.retry_after = wait;
      co_return Err(std::move(failure));
    }
    if (retry_safe && retries <= 3 && retried_server_status(status) &&
        !(wait_asked && *wait_asked > kLongestServerWait)) {
      ++retries;
      continue;
    }
    co_return Err(std::move(failure));
  }
}

}  // namespace source_gmail::http
