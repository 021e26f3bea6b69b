// Live updates between sync runs: one IMAP IDLE connection per account that
// offers it, whose news starts a head check, and freshening every account at
// once when the window comes to the front or the network returns. A lost
// IDLE is not restarted here: the account polls sooner and the end of its
// next run starts IDLE again.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <utility>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/imap_open.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/network/connectivity.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using namespace std::chrono;
using orvel_api::accounts::NetworkPath;
using orvel_api::accounts::SyncState;
using orvel_core::Err;
using orvel_core::Result;

namespace {

// A head result this recent makes a freshen pointless.
constexpr std::int64_t kFreshMs = 15'000;

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) out.push_back(std::move(word));
  return out;
}

// Whether the server's capability words name IDLE (any letter case).
bool offers_idle(std::string_view capabilities) {
  return std::ranges::any_of(words(capabilities),
                             [](const std::string& word) { return orvel_text::ascii_iequals(word, "IDLE"); });
}

// A decimal number that fills `text`.
template <class N>
std::optional<N> decimal(std::string_view text) {
  N n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// What the store holds of the account's inbox after its last run, for the
// IDLE task to compare with the server's. None where it cannot tell: an
// account on Gmail's server, an inbox never synced, a pass that has not
// finished (a continuation), a checkpoint of another form, or a failed read.
std::optional<InboxHeld> held_inbox(orvel_store::Store& store, const std::string& account,
                                    std::string_view capabilities) {
  if (std::ranges::any_of(words(capabilities),
                          [](const std::string& word) { return orvel_text::ascii_iequals(word, "X-GM-EXT-1"); }))
    return std::nullopt;
  auto read = store.account_book().held_inbox(account);
  if (!read || !*read) return std::nullopt;
  const auto& held = **read;
  if (!held.checkpoint || held.continuation) return std::nullopt;
  // <uidvalidity>:<top>[:<modseq>]
  std::vector<std::string_view> pieces;
  for (std::string_view rest = *held.checkpoint;;) {
    const auto colon = rest.find(':');
    pieces.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (pieces.size() < 2 || pieces.size() > 3) return std::nullopt;
  const auto uidvalidity = decimal<std::uint32_t>(pieces[0]);
  if (!uidvalidity || *uidvalidity == 0 || !decimal<std::uint32_t>(pieces[1])) return std::nullopt;
  if (held.count > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  InboxHeld out{*uidvalidity, static_cast<std::uint32_t>(held.count), std::nullopt};
  if (pieces.size() == 3) {
    out.modseq = decimal<std::uint64_t>(pieces[2]);
    if (!out.modseq) return std::nullopt;
  }
  return out;
}

asio::awaitable<Done> idle_task(ImapProviders providers, orvel_store::imap::ImapAccount account,
                                std::filesystem::path profile, bool fixture, std::optional<InboxHeld> held) {
  std::string id = account.a;
  auto opened = co_await connect(providers, std::move(account), std::move(profile), nullptr, fixture, false);
  if (!opened) co_return Done(Done::Idle{std::move(id), Err(std::move(opened).error())});
  auto calls = session_calls(providers, opened->source.get());
  if (!calls) co_return Done(Done::Idle{std::move(id), Err(Fault(Fault::Invalid{}))});
  auto idling = calls->idle_inbox(std::move(held));
  auto news = co_await std::move(idling);
  Ended outcome;
  if (!news) outcome = Err(Fault::from(news.error()));
  co_return Done(Done::Idle{std::move(id), std::move(outcome)});
}

}  // namespace

Result<void, Fault> Sync::start_idle(const std::string& account) {
  if (!needs_.fetches(account)) return {};
  if (!owner_.settings().background || needs_.connectivity().network() == NetworkPath::Offline) return {};
  if (idle_tasks_.contains(account)) return {};
  ORVEL_TRY_ASSIGN(auto google, needs_.accounts().google_config(account));
  if (google) return {};
  auto config = needs_.accounts().config(account);
  // An account without IMAP settings (a demonstration account) has no server to wait on.
  if (!config && std::holds_alternative<Fault::Invalid>(config.error().v)) return {};
  if (!config) return Err(std::move(config).error());
  if (!offers_idle(config->server_caps)) return {};
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  // Taken here, after the run that ended: the task reports at once what
  // changed at the server since.
  auto held = held_inbox(owner_.store(), account, config->server_caps);
  // A state compared once already, and left as it was by what followed, is
  // not compared again: where the profile's count stays apart from the
  // server's, IDLE would otherwise end at once over and over.
  if (held) {
    auto [last, fresh] = idle_held_.try_emplace(account, *held);
    if (!fresh && last->second == *held) {
      held.reset();
    } else {
      last->second = *held;
    }
  }
  auto handle = owner_.jobs().spawn(rt->executor(), idle_task(needs_.accounts().providers(), std::move(*config),
                                                              owner_.profile(), owner_.settings().fixture,
                                                              std::move(held)));
  idle_tasks_.insert_or_assign(account, std::move(handle));
  return {};
}

void Sync::stop_idle(const std::string& account) {
  if (auto idle = idle_tasks_.extract(account)) idle.mapped().abort();
  idle_held_.erase(account);
}

void Sync::stop_all_idle() {
  for (const auto& [account, task] : std::exchange(idle_tasks_, {})) task.abort();
  idle_held_.clear();
}

void Sync::finish_idle(Done::Idle& done) {
  const std::string& account = done.account;
  if (!idle_tasks_.erase(account)) return;
  auto found = runs_.watches.find(account);
  if (found == runs_.watches.end()) return;
  if (done.outcome) {
    // The task ends only with news; the run the check starts ends by
    // starting IDLE again.
    if (auto r = check_head(account); !r && !std::holds_alternative<Fault::Full>(r.error().v))
      sync_end(account, r.error());
    return;
  }
  // IDLE is lost: polling takes over, sooner.
  Watch& w = found->second;
  if (runs_.sync_tasks.contains(account) || !std::holds_alternative<SyncState::Idle>(w.state.v)) return;
  nanoseconds interval = runs_.head_interval();
  if (runs_.foreground())
    interval = std::min<nanoseconds>(interval, needs_.accounts().gmail_api(account) ? seconds(5) : seconds(15));
  const Instant due = steady_clock::now() + interval;
  if (due < w.next_sync) w.next_sync = due;
}

void Sync::freshen(std::string_view why) {
  if (!owner_.settings().background || needs_.connectivity().network() == NetworkPath::Offline) return;
  std::vector<std::string> lines;
  {
    std::vector<std::string> accounts_now;
    for (const auto& [account, watch] : runs_.watches) accounts_now.push_back(account);
    for (const auto& account : accounts_now) {
      auto found = runs_.watches.find(account);
      if (found == runs_.watches.end()) continue;
      const Watch& w = found->second;
      const bool running = runs_.sync_tasks.contains(account);
      const std::int64_t now_ms = orvel_core::time::now_ms();
      std::string_view word;
      if (!std::holds_alternative<SyncState::Idle>(w.state.v) && !std::holds_alternative<SyncState::Syncing>(w.state.v))
        word = "not syncing";
      else if (now_ms - w.last_head_ms < kFreshMs)
        word = "fresh";
      else if (runs_.head_check_asked(account) || (running && !w.backfilling))
        word = "looking";
      else if (w.writing)
        word = "writing";
      else if (w.cooldown->lock()->remaining(steady_clock::now()) > nanoseconds::zero())
        word = "cooling down";
      if (!word.empty()) {
        lines.push_back(account + " " + std::string(word));
        continue;
      }
      // An account whose Google record cannot be read is taken for one without.
      auto google = needs_.accounts().google_config(account);
      const bool gmail = google && *google;
      const bool has_head = w.last_head_ms != 0;
      Result<void, Fault> checked;
      if (!gmail && !running && has_head && needs_.fetches(account)) {
        // A known account only looks at its inbox, and waits on it again.
        if (auto r = start_idle(account); !r) log::note("start_idle failed", r.error());
        checked = look_inbox(account, std::nullopt);
      } else {
        checked = check_head(account);
      }
      if (checked) {
        lines.push_back(account + " looks");
      } else if (std::holds_alternative<Fault::Full>(checked.error().v)) {
        lines.push_back(account + " busy");
      } else {
        lines.push_back(account + " " + orvel_core::json::debug_text(checked.error()));
        sync_end(account, checked.error());
      }
    }
  }
  if (!std::getenv("ORVEL_METRICS")) return;
  std::string out = "orvel: freshen (" + std::string(why) + "): ";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += ", ";
    out += lines[i];
  }
  out += "\n";
  std::cerr << out << std::flush;
}

}  // namespace orvel_engine::worker
