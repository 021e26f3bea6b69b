#include "orvel_engine/worker/jobs/gmail_probe.hpp"

#include <algorithm>

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/task/spawn.hpp"
#include "source_gmail/http/api.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using namespace std::chrono_literals;
using orvel_api::answer::Answer;
using orvel_api::provider::ProbeReport;
using orvel_core::Err;
using orvel_core::Result;

namespace {

using source_gmail::http::kProbeInFlight;
using source_gmail::http::kProbeUnits;

double seconds_since(ProbeClock::time_point start, ProbeClock::time_point now) {
  const auto d = now - start;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) +
         static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole).count()) / 1e9;
}

bool probe_id(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

Fault protocol_fault() { return Fault::from(orvel_source::SourceError(orvel_source::SourceError::Protocol{})); }

asio::awaitable<Result<ProbeReport, Fault>> probe(std::vector<ProbePhase> phases, ProbeGmail& gmail) {
  auto newest = co_await gmail.newest();
  if (!newest) co_return Err(std::move(newest).error());
  if (!*newest) co_return Err(Fault::from(orvel_source::SourceError(orvel_source::SourceError::Gone{})));
  if (!probe_id(**newest)) co_return Err(protocol_fault());
  auto target = gmail.target(**newest);
  if (!target) co_return Err(std::move(target).error());

  const auto start = ProbeClock::now();
  ProbeReport report;
  ProbeWindow window;
  auto token = co_await gmail.token();
  if (!token) co_return Err(std::move(token).error());

  auto* rt = task::Runtime::current();
  if (!rt) co_return Err(Fault(Fault::Closed{}));
  task::JoinSet<ProbeAnswer> in_flight;
  auto send = [&](ProbeClock::time_point now) {
    window.push_back(source_gmail::http::ProbeSent{now, kProbeUnits});
    while (!window.empty() && now - window.front().at > 60s) window.pop_front();
    ++report.requests;
    report.units += kProbeUnits;
    in_flight.spawn(rt->executor(), gmail.get(*target, *token));
  };
  bool stop = false;
  for (const auto& phase : phases) {
    if (stop) break;
    const auto interval = std::chrono::duration_cast<ProbeClock::duration>(
        std::chrono::duration<double>(static_cast<double>(kProbeUnits) / std::max<std::uint32_t>(phase.rate, 1)));
    const auto phase_end = ProbeClock::now() + phase.duration;
    auto next_send = ProbeClock::now();
    for (;;) {
      const auto now = ProbeClock::now();
      if (in_flight.len() < kProbeInFlight && now >= next_send) {
        next_send += interval;
        send(now);
        if (now >= phase_end) break;
        continue;
      }
      // A full in-flight set waits for an answer; otherwise the next send
      // time or an answer, whichever comes first.
      std::optional<ProbeAnswer> answer;
      if (in_flight.len() >= kProbeInFlight) {
        auto joined = co_await in_flight.async_join_next();
        if (joined && *joined) answer = std::move(**joined);
        else if (joined) answer = ProbeAnswer{};
      } else if (in_flight.is_empty()) {
        co_await task::sleep(next_send - now);
      } else {
        auto race = task::select(task::join_next(in_flight), task::sleep_until(next_send));
        auto got = co_await std::move(race);
        if (got.index() == 0) {
          auto& joined = std::get<0>(got);
          if (joined && *joined) answer = std::move(**joined);
          else if (joined) answer = ProbeAnswer{};
        }
      }
      if (answer && source_gmail::http::Api::probe_seen(report, std::move(*answer), start, window, phase.rate)) {
        stop = true;
        break;
      }
    }
  }
  // The answers still due are counted; a refusal among them can still be
  // the first.
  while (!in_flight.is_empty()) {
    auto joined = co_await in_flight.async_join_next();
    if (!joined) break;
    source_gmail::http::Api::probe_seen(report, *joined ? std::move(**joined) : ProbeAnswer{}, start, window, 0);
  }
  report.seconds = seconds_since(start, ProbeClock::now());
  co_return report;
}

}  // namespace

std::vector<ProbePhase> probe_phases(std::uint32_t max_units_per_s) {
  const ProbePhase table[] = {{100, 30s}, {150, 30s}, {250, 30s}, {400, 20s}};
  std::vector<ProbePhase> out;
  for (const auto& p : table)
    if (p.rate <= max_units_per_s) out.push_back(p);
  return out;
}

asio::awaitable<Done> gmail_probe_job(std::vector<ProbePhase> phases, std::shared_ptr<ProbeGmail> gmail,
                                      std::uint64_t request) {
  auto report = co_await probe(std::move(phases), *gmail);
  Outcome outcome = report ? Outcome(Answer(Answer::QuotaProbed{std::move(*report)})) : Outcome(Err(report.error()));
  co_return Done(request, std::move(outcome));
}

}  // namespace orvel_engine::worker
