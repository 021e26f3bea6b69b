#include "orvelctl/reading/watch_commands.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <ostream>
#include <sstream>
#include <tuple>
#include <utility>

#include "orvel_api/answer/answer.hpp"
#include "orvel_core/json/json.hpp"
#include "orvelctl/engine_client.hpp"

namespace orvelctl::engine {

namespace {

namespace cmd = orvel_api::command;
using orvel_api::accounts::DirectoryPage;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_api::answer::Notice;
using orvel_core::Err;
using orvel_core::json::debug_text;
using std::chrono::nanoseconds;

constexpr std::size_t kStallRequests = 16;
constexpr auto kLongestWait = std::chrono::milliseconds(200);
constexpr auto kDefaultDuration = std::chrono::milliseconds(86'400'000);

const char* yes_no(bool b) { return b ? "true" : "false"; }

// A timetable value: nothing when the option is absent.
orvel_core::Result<std::optional<nanoseconds>, std::string> maybe_ms(Words args, std::string_view name) {
  if (!opt(args, name)) return std::optional<nanoseconds>();
  auto value = ms(args, name, std::chrono::milliseconds(0));
  if (!value) return Err(std::move(value).error());
  return std::optional<nanoseconds>(*value);
}

// The pieces of --trouble-at-ms, in their order; empty pieces are skipped.
orvel_core::Result<std::deque<nanoseconds>, std::string> trouble_times(Words args) {
  std::deque<nanoseconds> times;
  auto text = opt(args, "--trouble-at-ms");
  if (!text) return times;
  for (std::size_t start = 0; start <= text->size();) {
    const std::size_t comma = std::min(text->find(',', start), text->size());
    const std::string_view piece = text->substr(start, comma - start);
    start = comma + 1;
    if (piece.empty()) continue;
    // Read as a millisecond option is read, with the same messages.
    const std::array<std::string, 2> pair = {"--at", std::string(piece)};
    auto at = ms(pair, "--at", std::chrono::milliseconds(0));
    if (!at) return Err(std::move(at).error());
    times.push_back(*at);
  }
  return times;
}

orvel_core::Result<DirectoryPage, std::string> ask_directory(Link& link) {
  auto reply = link.ask_id(cmd::Directory{});
  if (!reply) return Err(std::move(reply).error());
  auto* page = std::get_if<Answer::Directory>(&reply->second.v);
  if (page == nullptr) return Err(std::string("invalid directory reply"));
  return std::move(page->value);
}

Outcome flush(std::ostream& out) {
  if (out.flush()) return {};
  return Err(std::string(std::strerror(errno != 0 ? errno : EIO)));
}

// The run after start-up: the timetable, the events and the outgoing changes.
class Watch {
 public:
  Watch(Link& link, OutgoingFeed& outgoing, WaitClock& clock, std::string filter)
      : link_(link), outgoing_(outgoing), clock_(clock), filter_(std::move(filter)) {}

  Instant t0, end;
  std::optional<Instant> background, check_now, next_eta;
  nanoseconds eta_period{0};
  std::deque<Instant> trouble;

  Outcome run() {
    for (;;) {
      if (clock_.now() >= end) return {};
      if (auto r = timetable(); !r) return r;
      std::optional<Event> event = std::move(held_);
      held_.reset();
      if (!event) event = link_.next(clock_.now());
      drain_outgoing();
      if (!event) {
        const Instant now = clock_.now();
        const auto left = end > now ? end - now : Instant::duration(0);
        held_ = link_.next(now + std::min<Instant::duration>(kLongestWait, left));
        if (!held_ && clock_.now() >= end) return {};
        continue;
      }
      if (event->is_stopped()) return {};
      if (auto r = handle(*event); !r) return r;
      if (auto r = flush(link_.out()); !r) return r;
    }
  }

 private:
  std::uint64_t t_ms() { return whole_ms(t0, clock_.now()); }
  bool shows(std::string_view kind) const { return filter_.find(kind) != std::string::npos; }

  // At most one of each timetable entry per turn.
  Outcome timetable() {
    auto& out = link_.out();
    if (background && clock_.now() >= *background) {
      auto reply = link_.ask_id(cmd::SetForeground{false});
      if (!reply) return Err(std::move(reply).error());
      out << "t_ms=" << t_ms() << " background=" << orvel_api::answer::debug_text(reply->second) << "\n";
      background.reset();
    }
    if (next_eta && clock_.now() >= *next_eta) {
      next_eta = later(clock_.now(), eta_period);
      auto page = ask_directory(link_);
      if (!page) return Err(std::move(page).error());
      for (const auto& a : page->accounts) out << eta_line(t_ms(), a) << "\n";
    }
    if (check_now && clock_.now() >= *check_now) {
      auto reply = link_.ask_id(cmd::CheckNow{std::nullopt});
      if (!reply) return Err(std::move(reply).error());
      out << "t_ms=" << t_ms() << " check_now=" << orvel_api::answer::debug_text(reply->second) << "\n";
      check_now.reset();
    }
    if (!trouble.empty() && clock_.now() >= trouble.front()) {
      trouble.pop_front();
      auto page = ask_directory(link_);
      if (!page) return Err(std::move(page).error());
      for (const auto& a : page->accounts) out << trouble_line(t_ms(), a, clock_.wall_ms()) << "\n";
    }
    return {};
  }

  void drain_outgoing() {
    while (auto change = outgoing_.try_next())
      if (shows("outgoing")) link_.out() << outgoing_line(*change) << "\n";
  }

  Outcome handle(const Event& event) {
    auto& out = link_.out();
    if (const auto* n = std::get_if<Event::Notice>(&event.v)) {
      if (const auto* changed = std::get_if<Notice::Changed>(&n->notice.v)) {
        if (shows("projection")) out << projection_line(*changed) << "\n";
      } else if (const auto* account = std::get_if<Notice::Account>(&n->notice.v)) {
        if (shows("account")) out << account_notice_line(t_ms(), *account) << "\n";
      }
      return {};
    }
    if (const auto* missed = std::get_if<Event::Missed>(&event.v)) {
      // The notices are gone: read the state afresh, as a client that fell behind must.
      auto directory = link_.directory();
      if (!directory) return Err(std::move(directory).error());
      auto reply = link_.ask_id(cmd::View{default_query(orvel_core::views::PresetId::Column)});
      if (!reply) return Err(std::move(reply).error());
      if (const auto* view = std::get_if<Answer::View>(&reply->second.v))
        out << "recovered missed=" << missed->count << " revision=" << view->value.revision
            << " accounts=" << directory->accounts.size() << " conversations=" << view->value.count.total << "\n";
    }
    return {};
  }

  Link& link_;
  OutgoingFeed& outgoing_;
  WaitClock& clock_;
  std::string filter_;
  // An event that arrived during the last turn's wait, handled as this turn's.
  std::optional<Event> held_;
};

}  // namespace

void EngineOutgoing::subscribe() { receiver_.emplace(client_.engine().subscribe_outgoing()); }

std::optional<orvel_api::mail::OutgoingChange> EngineOutgoing::try_next() {
  if (!receiver_) return std::nullopt;
  auto change = receiver_->try_recv();
  if (!change) return std::nullopt;
  return std::move(*change);
}

std::string projection_line(const Notice::Changed& c) {
  std::string accounts;
  for (const auto& a : c.accounts) {
    if (!accounts.empty() || &a != &c.accounts.front()) accounts += ',';
    accounts += a;
  }
  std::ostringstream line;
  line << "projection rev=" << c.revision << " accounts=" << accounts << " threads=" << c.threads.size()
       << " directory=" << yes_no(c.directory) << " list=" << yes_no(c.list) << " reader=" << yes_no(c.reader)
       << " broad=" << yes_no(c.whole_account);
  return line.str();
}

std::string account_notice_line(std::uint64_t t_ms, const Notice::Account& n) {
  std::ostringstream line;
  line << "t_ms=" << t_ms << " account=" << n.account << " state=" << debug_text(n.state)
       << " pages=" << n.delta.pages << " added=" << n.delta.added << " removed=" << n.delta.removed
       << " flags=" << n.delta.flags << " labels=" << n.delta.labels;
  return line.str();
}

std::string outgoing_line(const orvel_api::mail::OutgoingChange& c) {
  return "outgoing_id=" + std::to_string(c.id) + " account=" + c.account + " state=" + c.state +
         " filing=" + c.filing;
}

std::string eta_line(std::uint64_t t_ms, const orvel_api::accounts::Account& a) {
  std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, bool>> eta;
  if (const auto& e = a.inventory.eta) eta.emplace(e->seconds, e->messages_left, e->units_left, e->measured);
  std::ostringstream line;
  line << "t_ms=" << t_ms << " eta account=" << a.info.id << " messages=" << a.inventory.messages
       << " of_about=" << debug_text(a.inventory.of_about) << ' ' << debug_text(eta)
       << " paused=" << debug_text(a.inventory.paused);
  return line.str();
}

std::string trouble_line(std::uint64_t t_ms, const orvel_api::accounts::Account& a, std::int64_t wall_ms) {
  std::optional<std::int64_t> next_in;
  if (a.trouble && a.trouble->next_attempt_ms) next_in = *a.trouble->next_attempt_ms - std::max<std::int64_t>(wall_ms, 0);
  std::ostringstream line;
  line << "t_ms=" << t_ms << " trouble account=" << a.info.id << ' ' << debug_text(a.trouble)
       << " next_in_ms=" << debug_text(next_in);
  return line.str();
}

Outcome watch_with(Link& link, OutgoingFeed& outgoing, WaitClock& clock, Words args) {
  auto& out = link.out();
  std::string filter(opt(args, "--events").value_or("projection,account"));
  // Before anything is asked, so that changes of the whole run are seen.
  outgoing.subscribe();
  auto page = ask_directory(link);
  if (!page) return Err(std::move(page).error());
  out << "watch ready revision=" << page->revision << " accounts=" << page->accounts.size()
      << " command_capacity=" << orvel_engine::kPendingLimit << " event_capacity=" << orvel_engine::kNoticeCapacity
      << "\n";
  if (auto r = flush(out); !r) return r;

  auto stall = ms(args, "--stall-ms", std::chrono::milliseconds(0));
  if (!stall) return Err(std::move(stall).error());
  if (stall->count() != 0) {
    // Fill the engine's request limit and read nothing, as a host that hangs does.
    std::size_t accepted = 0;
    for (; accepted < kStallRequests; ++accepted) {
      auto id = link.submit(cmd::Directory{});
      if (!id) return Err(id.error().message());
    }
    std::optional<orvel_api::fault::Fault> next;
    if (auto id = link.submit(cmd::Directory{}); !id) next = id.error();
    out << "undrained_replies=" << accepted << " next=" << debug_text(next) << "\n";
    if (auto r = flush(out); !r) return r;
    clock.sleep_for(*stall);
  }

  if (std::find(args.begin(), args.end(), "--foreground") != args.end()) {
    auto reply = link.ask_id(cmd::SetForeground{true});
    if (!reply) return Err(std::move(reply).error());
  }

  Watch w(link, outgoing, clock, std::move(filter));
  w.t0 = clock.now();
  auto duration = ms(args, "--duration-ms", kDefaultDuration);
  if (!duration) return Err(std::move(duration).error());
  w.end = later(w.t0, *duration);

  auto check_now = maybe_ms(args, "--check-now-at-ms");
  if (!check_now) return Err(std::move(check_now).error());
  if (*check_now) w.check_now = later(w.t0, **check_now);
  auto trouble = trouble_times(args);
  if (!trouble) return Err(std::move(trouble).error());
  for (const auto at : *trouble) w.trouble.push_back(later(w.t0, at));
  auto eta = maybe_ms(args, "--eta-every-ms");
  if (!eta) return Err(std::move(eta).error());
  if (*eta) {
    w.next_eta = w.t0;
    w.eta_period = **eta;
  }
  auto background = maybe_ms(args, "--background-at-ms");
  if (!background) return Err(std::move(background).error());
  if (*background) w.background = later(w.t0, **background);
  return w.run();
}

Outcome watch(Call& call) {
  ClientLink link(call.client);
  EngineOutgoing outgoing(call.client);
  SteadyWaitClock clock;
  return watch_with(link, outgoing, clock, call.words.subspan(1));
}

}  // namespace orvelctl::engine
