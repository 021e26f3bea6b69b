#include <ostream>

#include "orvel_api/command/accounts.hpp"
#include "orvelctl/engine_client.hpp"
#include "orvelctl/measure/measure.hpp"
#include "orvelctl/sync/sync_commands.hpp"
#include "orvelctl/words.hpp"

namespace orvelctl::engine {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_core::Err;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view kEtaUsage = "eta-follow ACCOUNT [--secs N] [--unmetered-at S]";

std::uint64_t whole_seconds_since(Instant start) {
  const auto d = steady_clock::now() - start;
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

orvel_core::Result<std::optional<std::uint64_t>, std::string> seconds_option(Words words, std::string_view name) {
  auto word = opt(words, name);
  if (!word) return std::optional<std::uint64_t>();
  ORVEL_TRY_ASSIGN(const std::uint64_t n, words::parse_u64(*word));
  return std::optional<std::uint64_t>(n);
}

template <class T>
std::string debug_number(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, bool>) return *v ? "Some(true)" : "Some(false)";
  else return "Some(" + std::to_string(*v) + ")";
}

// The account line of one turn, when the directory answers and names it.
void print_turn(Link& link, std::string_view account, std::uint64_t t) {
  auto reply = link.ask_id(cmd::Directory{});
  if (!reply) return;
  const auto* page = std::get_if<Answer::Directory>(&reply->second.v);
  if (page == nullptr) return;
  for (const auto& a : page->value.accounts) {
    if (a.info.id != account && a.info.name != account) continue;
    const auto& inv = a.inventory;
    std::optional<std::uint64_t> eta_s;
    std::optional<bool> measured;
    if (inv.eta) {
      eta_s = inv.eta->seconds;
      measured = inv.eta->measured;
    }
    std::optional<std::string_view> paused;
    if (inv.paused) paused = inv.paused->view();
    link.out() << "t=" << t << " messages=" << inv.messages << " of_about=" << debug_number(inv.of_about)
               << " eta_s=" << debug_number(eta_s) << " measured=" << debug_number(measured)
               << " paused=" << debug_option(paused) << "\n";
    return;
  }
}

// Drops the engine's events until the whole second moves on from `t`, so
// that its event channel never fills while the command waits.
void drain_until_next_second(Link& link, Instant start, std::uint64_t t) {
  (void)link.next(steady_clock::now() + std::chrono::seconds(1));
  while (whole_seconds_since(start) == t) (void)link.next(steady_clock::now() + std::chrono::milliseconds(200));
}

}  // namespace

Outcome eta_follow(Link& link, Words words, Instant start) {
  if (words.size() < 2) return Err(std::string(kEtaUsage));
  const std::string_view account = words[1];
  ORVEL_TRY_ASSIGN(const auto secs_given, seconds_option(words, "--secs"));
  ORVEL_TRY_ASSIGN(const auto unmetered_at, seconds_option(words, "--unmetered-at"));
  const std::uint64_t secs = secs_given.value_or(60);
  if (whole_seconds_since(start) >= secs) return {};
  bool switched = false;
  for (;;) {
    const std::uint64_t t = whole_seconds_since(start);
    if (unmetered_at && !switched && t >= *unmetered_at) {
      auto r = link.ask_id(cmd::NetworkChanged{orvel_api::accounts::NetworkPath::Unmetered});
      if (!r) return Err(std::move(r).error());
      link.out() << "t=" << t << " path=unmetered\n";
      switched = true;
    }
    print_turn(link, account, t);
    drain_until_next_second(link, start, t);
    if (whole_seconds_since(start) >= secs) return {};
  }
}

Outcome eta_follow_measure(Client& client, Words words) {
  ClientLink link(client);
  return eta_follow(link, words, client.started());
}

}  // namespace orvelctl::engine
