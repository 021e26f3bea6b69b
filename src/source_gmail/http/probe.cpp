#include "source_gmail/http/probe.hpp"

#include <algorithm>
#include <memory>

#include "orvel_api/provider.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/task/spawn.hpp"
#include "source_gmail/http/answer_read.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/http/call.hpp"
#include "source_gmail/http/probe_request.hpp"

namespace source_gmail::http {

namespace probe_detail {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using namespace std::chrono_literals;
using orvel_api::provider::ProbeLimit;
using orvel_api::provider::ProbeReport;
using orvel_core::Err;
using orvel_core::SecretText;
using orvel_source::SourceError;

bool limit_reason(std::string_view reason) {
  return reason == "quotaExceeded" || reason == "rateLimitExceeded" || reason == "RESOURCE_EXHAUSTED" ||
         reason == "userRateLimitExceeded";
}

bool plain_id(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

double seconds_since(Instant start, Instant now) {
  const auto d = now - start;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) +
         static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole).count()) / 1e9;
}

// The answer of a joined probe request; a request that ended without one
// counts as a transport failure.
ProbeAnswer joined(std::optional<orvel_core::Result<ProbeAnswer, task::JoinError>> j) {
  if (j && *j) return std::move(**j);
  return ProbeAnswer{0, "transport"};
}

}  // namespace probe_detail

using namespace probe_detail;

// One probe request, straight to the account's HTTP client: never retried,
// and its answer only counted.
asio::awaitable<ProbeAnswer> probe_once(std::shared_ptr<HttpClient> client, std::string url, SecretText token) {
  HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.bearer = std::move(token);
  request.answer_limit = kRefusalLimit;
  auto got = co_await client->send(std::move(request));
  if (!got) co_return ProbeAnswer{0, "transport"};
  const std::uint16_t status = got->status;
  auto body = bytes(std::move(*got), kRefusalLimit);
  co_return ProbeAnswer{status, body ? probe_reason(*body) : std::string()};
}

// Built outside the coroutine: g++ 12 cannot copy string literals into a
// coroutine frame's initializer lists.
Query newest_listing_query() { return Query{{"maxResults", "1"}, {"fields", "messages(id)"}}; }
Query probe_message_query() {
  return Query{{"format", "metadata"}, {"metadataHeaders", "Subject"}, {"fields", "id"}};
}


std::string probe_reason(std::string_view body) {
  auto parsed = orvel_core::json::parse(body);
  if (!parsed || !parsed->is_object()) return {};
  const orvel_core::json::Value* error = parsed->find("error");
  if (error == nullptr || !error->is_object()) return {};
  if (const orvel_core::json::Value* errors = error->find("errors"); errors != nullptr && errors->is_array()) {
    auto items = errors->as_array();
    if (!items.empty() && items[0].is_object()) {
      const orvel_core::json::Value* r = items[0].find("reason");
      if (r != nullptr && r->is_string()) return std::string(r->as_string());
    }
  }
  const orvel_core::json::Value* status = error->find("status");
  if (status != nullptr && status->is_string()) return std::string(status->as_string());
  return {};
}

bool Api::probe_seen(ProbeReport& report, ProbeAnswer answer, Instant start, const ProbeLog& log,
                     std::uint32_t rate) {
  ++report.statuses.counts[answer.status];
  const bool limit = answer.status == 429 || (answer.status == 403 && limit_reason(answer.reason));
  if (!limit) return false;
  if (report.limited) return true;
  const Instant now = Clock::now();
  ProbeLimit noted;
  for (const ProbeSent& s : log) {
    const auto age = now > s.at ? now - s.at : Clock::duration::zero();
    if (age <= 60s) noted.units_last_minute += s.units;
    if (age <= 1s) noted.units_last_second += s.units;
  }
  noted.at_seconds = seconds_since(start, now);
  noted.status = answer.status;
  noted.reason = std::move(answer.reason);
  noted.step_rate = rate;
  report.limited = std::move(noted);
  return true;
}

asio::awaitable<Result<ProbeReport>> Api::probe_rate(std::string_view path, Query query,
                                                     std::vector<ProbeStep> steps, std::uint32_t units) {
  std::optional<std::string> target = call_target(endpoints.api, path);
  if (!target) co_return Err(SourceError::Protocol{});
  if (!query.empty()) {
    *target += target->find('?') == std::string::npos ? '?' : '&';
    *target += form_text(query);
  }
  const Instant start = Clock::now();
  ProbeReport report;
  ProbeLog log;
  Result<SecretText> access_token = co_await token(std::nullopt);
  if (!access_token) co_return Err(std::move(access_token).error());

  const auto executor = co_await asio::this_coro::executor;
  task::JoinSet<ProbeAnswer> in_flight;
  bool stopped = false;
  for (const ProbeStep& step : steps) {
    if (stopped) break;
    const auto pause = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(units) / std::max<std::uint32_t>(step.rate, 1)));
    const Instant step_end = Clock::now() + step.duration;
    Instant next_send = Clock::now();
    while (!stopped && Clock::now() < step_end) {
      // Wait for room and for the schedule; answers that come meanwhile are
      // taken in with this step's rate.
      while (in_flight.len() >= kProbeInFlight || Clock::now() < next_send) {
        std::optional<ProbeAnswer> answer;
        if (in_flight.len() >= kProbeInFlight) {
          answer = joined(co_await in_flight.async_join_next());
        } else if (in_flight.is_empty()) {
          co_await task::sleep(next_send - Clock::now());
        } else {
          auto got = co_await task::select(task::join_next(in_flight), task::sleep_until(next_send));
          if (got.index() == 0) answer = joined(std::move(std::get<0>(got)));
        }
        if (answer && probe_seen(report, std::move(*answer), start, log, step.rate)) {
          stopped = true;
          break;
        }
      }
      if (stopped) break;
      next_send += pause;
      const Instant now = Clock::now();
      log.push_back(ProbeSent{now, units});
      while (!log.empty() && now - log.front().at > 60s) log.pop_front();
      ++report.requests;
      report.units += units;
      in_flight.spawn(executor, probe_once(http, *target, *access_token));
    }
  }
  while (!in_flight.is_empty()) {
    auto j = co_await in_flight.async_join_next();
    if (!j) break;
    probe_seen(report, joined(std::move(j)), start, log, 0);
  }
  report.seconds = seconds_since(start, Clock::now());
  co_return report;
}

asio::awaitable<Result<ProbeReport>> Api::probe_newest(std::vector<ProbeStep> steps) {
  auto listing = co_await get<newest::L>("messages", newest_listing_query(), 65536, 5);
  if (!listing) co_return Err(std::move(listing).error());
  if (listing->messages.empty()) co_return Err(SourceError::Gone{});
  const std::string path = "messages/" + listing->messages.front().id;
  if (!plain_id(listing->messages.front().id)) co_return Err(SourceError::Protocol{});
  co_return co_await probe_rate(path, probe_message_query(), std::move(steps), kProbeUnits);
}

}  // namespace source_gmail::http
