#include "orvelctl/accounts/repair_commands.hpp"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <utility>

#include "orvel_api/command/accounts.hpp"
#include "orvel_core/json/json.hpp"
#include "orvelctl/engine_client.hpp"
#include "orvelctl/usage.hpp"
#include "orvelctl/words.hpp"

namespace orvelctl::engine {

namespace {

namespace cmd = orvel_api::command;
using orvel_api::accounts::RepairStatus;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_core::Err;
using orvel_core::json::debug_text;

constexpr std::uint32_t kDefaultUnitsPerSecond = 400;
constexpr std::uint64_t kDefaultRepairSeconds = 3600;
constexpr auto kProbeWait = std::chrono::seconds(300);
constexpr auto kRepairPoll = std::chrono::milliseconds(500);
constexpr auto kRepairReport = std::chrono::seconds(5);

Outcome repair_usage() { return Err(std::string(kUsage)); }

std::string fixed(double v, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

// The repair state of the first account, in directory order, that ACCOUNT
// names by id or by name, read from a fresh directory.
orvel_core::Result<RepairStatus, std::string> repair_state(Link& link, std::string_view account) {
  auto reply = link.ask_id(cmd::Directory{});
  if (!reply) return Err(std::move(reply).error());
  const auto* page = std::get_if<Answer::Directory>(&reply->second.v);
  if (page == nullptr) return Err(std::string("invalid directory reply"));
  const auto* found = find_account(page->value, account);
  if (found == nullptr) return Err(std::string("unknown account"));
  return found->repair;
}

// Whether more than `limit` seconds have passed between `from` and `to`.
bool past_limit(Instant from, Instant to, std::uint64_t limit_s) {
  const auto limit_seconds = std::chrono::duration_cast<std::chrono::seconds>(Instant::duration::max()).count();
  if (limit_s >= static_cast<std::uint64_t>(limit_seconds)) return false;
  return to - from > std::chrono::seconds(limit_s);
}

}  // namespace

std::string probe_report_lines(const orvel_api::provider::ProbeReport& r) {
  std::string out = "requests=" + std::to_string(r.requests) + " units=" + std::to_string(r.units) +
                    " seconds=" + fixed(r.seconds, 1) + " statuses=" + debug_text(r.statuses) + "\n";
  if (!r.limited) return out + "limited=none\n";
  const auto& l = *r.limited;
  return out + "limited at_s=" + fixed(l.at_seconds, 1) + " status=" + std::to_string(l.status) +
         " reason=" + l.reason + " step_units_per_s=" + std::to_string(l.step_rate) +
         " units_last_minute=" + std::to_string(l.units_last_minute) +
         " units_last_second=" + std::to_string(l.units_last_second) + "\n";
}

Outcome quota_probe_with(Link& link, Words words, WaitClock& clock) {
  if (words.size() < 2) return repair_usage();
  std::uint32_t rate = kDefaultUnitsPerSecond;
  if (auto value = opt(words.subspan(2), "--max-units-per-s")) {
    auto n = words::parse_u32(*value);
    if (!n) return Err(std::move(n).error());
    rate = *n;
  }
  auto id = link.submit(cmd::QuotaProbe{words[1], rate});
  if (!id) return Err(id.error().message());
  const Instant deadline = later(clock.now(), kProbeWait);
  for (;;) {
    auto event = link.next(deadline);
    if (!event) return Err(std::string("probe timed out"));
    auto* reply = std::get_if<Event::Reply>(&event->v);
    if (reply == nullptr || reply->id != *id) continue;
    if (!reply->result) return Err(reply->result.error().message());
    const auto* probed = std::get_if<Answer::QuotaProbed>(&reply->result->v);
    if (probed == nullptr) return Err(std::string("invalid probe reply"));
    link.out() << probe_report_lines(probed->value);
    return {};
  }
}

Outcome quota_probe(Link& link, Words words) {
  SteadyWaitClock clock;
  return quota_probe_with(link, words, clock);
}

Outcome repair_with(Link& link, Words words, WaitClock& clock) {
  if (words.size() < 2) return repair_usage();
  std::uint64_t limit_s = kDefaultRepairSeconds;
  if (words.size() >= 4) {
    if (auto value = opt(words.subspan(2), "--timeout-s")) {
      auto n = words::parse_u64(*value);
      if (!n) return Err(std::move(n).error());
      limit_s = *n;
    }
  }
  const std::string_view account = words[1];
  const Instant t0 = clock.now();
  auto first = repair_state(link, account);
  if (!first) return Err(std::move(first).error());
  const std::uint64_t start = first->pending;
  auto& out = link.out();
  out << "repair start pending=" << start << " active=" << bool_text(first->active) << "\n";
  Instant next_report = clock.now();
  for (;;) {
    // Any event ends the wait early; the directory tells what changed.
    (void)link.next(later(clock.now(), kRepairPoll));
    auto state = repair_state(link, account);
    if (!state) return Err(std::move(state).error());
    const Instant now = clock.now();
    if (state->pending == 0 || now >= next_report) {
      out << "t_ms=" << whole_ms(t0, now) << " pending=" << state->pending << " active=" << bool_text(state->active)
          << "\n";
      next_report = later(now, kRepairReport);
      if (state->pending == 0 && !state->active) {
        const double seconds = std::chrono::duration<double>(now - t0).count();
        out << "repair done messages=" << start << " seconds=" << fixed(seconds, 1)
            << " per_second=" << fixed(static_cast<double>(start) / std::max(seconds, 0.001), 2) << "\n";
        return {};
      }
    }
    if (past_limit(t0, now, limit_s)) {
      // A count that grew past the start shows nothing repaired, not a wrapped number.
      const std::uint64_t repaired = start > state->pending ? start - state->pending : 0;
      out << "repair timeout pending=" << state->pending << " repaired=" << repaired << "\n";
      return {};
    }
  }
}

Outcome repair(Link& link, Words words) {
  SteadyWaitClock clock;
  return repair_with(link, words, clock);
}

Outcome repair_dismiss(Link& link, Words words) {
  if (words.size() != 1) return repair_usage();
  auto reply = link.ask_id(cmd::DismissRepair{});
  if (!reply) return Err(std::move(reply).error());
  link.out() << orvel_api::answer::debug_text(reply->second) << "\n";
  return {};
}

Outcome direct_probe(Link& link, Words words) {
  if (words.size() != 5) return repair_usage();
  return google::probe(link, words[1], words[4]);
}

namespace google {

bool expectation_holds(const Answer::Probed& p, std::string_view expect) {
  if (p.members == 0) return false;
  if (expect == "unread=true") return p.unread == p.members;
  if (expect == "unread=false") return p.unread == 0;
  if (expect == "starred=true") return p.starred == p.members;
  if (expect == "starred=false") return p.starred == 0;
  constexpr std::string_view box = "box=", no_box = "no-box=";
  if (expect.starts_with(box)) {
    const auto it = p.boxes.find(std::string(expect.substr(box.size())));
    return it != p.boxes.end() && it->second == p.members;
  }
  if (expect.starts_with(no_box)) return !p.boxes.contains(std::string(expect.substr(no_box.size())));
  return false;
}

Outcome probe(Link& link, std::string_view thread, std::string_view expect) {
  auto located = link.ask_id(cmd::Locate{std::string(thread)});
  if (!located) return Err(std::move(located).error());
  const auto* key = std::get_if<Answer::Located>(&located->second.v);
  if (key == nullptr) return Err(std::string("invalid lookup reply"));
  auto reply = link.ask_id(cmd::Probe{key->value});
  if (!reply) return Err(std::move(reply).error());
  const auto* probed = std::get_if<Answer::Probed>(&reply->second.v);
  if (probed == nullptr) return Err(std::string("invalid probe result"));
  link.out() << "members=" << probed->members << " unread=" << probed->unread << " starred=" << probed->starred
             << " boxes=" << debug_text(probed->boxes) << "\n";
  if (!expectation_holds(*probed, expect)) return Err(std::string("direct probe expectation failed"));
  return {};
}

}  // namespace google

}  // namespace orvelctl::engine
