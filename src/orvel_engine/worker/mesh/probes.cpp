// The roles' probes. An account counts as eligible to lead here only once
// its provider answered from this server since the last full wake; the
// reachability probe finds that out, with a growing pause after failures.
// The peer probe asks each other server once per wake whether it leads an
// account; a server that names this one as the lead lets it take its place.

#include "orvel_engine/worker/mesh/probes.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_engine/worker/accounts/imap_open.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_engine/worker/mesh/follow.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "source_gmail/http/api.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
namespace task = orvel_core::task;

namespace probes {

namespace {

// The profile's answer is small; its body is not read.
constexpr std::uint64_t kProfileLimit = 65536;
constexpr std::uint32_t kProfileUnits = 1;
// A connection that was established is closed within this.
constexpr std::chrono::seconds kCloseLimit{2};

asio::awaitable<bool> reach_provider(Remote remote, std::filesystem::path profile) {
  if (remote.kind == Remote::Kind::Gmail && remote.gmail) {
    source_gmail::http::Query query;
    auto asking = remote.gmail->get<orvel_core::json::Value>("profile", std::move(query), kProfileLimit, kProfileUnits);
    auto got = co_await std::move(asking);
    co_return got.has_value();
  }
  if (remote.kind == Remote::Kind::Imap && remote.imap) {
    auto connecting = connect(remote.providers, *remote.imap, std::move(profile), nullptr, remote.fixture, true);
    auto opened = co_await std::move(connecting);
    if (!opened) co_return false;
    if (opened->source) {
      using namespace asio::experimental::awaitable_operators;
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer limit(ex, kCloseLimit);
      auto closing = opened->source->close();
      auto waiting = limit.async_wait(asio::use_awaitable);
      auto either = std::move(closing) || std::move(waiting);
      (void)co_await std::move(either);
    }
    co_return true;
  }
  // Nothing else has a provider to reach.
  co_return false;
}

}  // namespace

std::chrono::seconds reach_pause(std::uint32_t fails) {
  const std::uint32_t doublings = std::min<std::uint32_t>(fails == 0 ? 0 : fails - 1, 5);
  return std::min<std::chrono::seconds>(kReachPause * (1u << doublings), kReachPauseMost);
}

asio::awaitable<Done> drive_reach(Remote remote, std::filesystem::path profile, std::string account,
                                  std::uint64_t ticket, std::chrono::steady_clock::duration bound) {
  auto ex = co_await asio::this_coro::executor;
  auto attempt = task::spawn(ex, reach_provider(std::move(remote), std::move(profile)));
  auto got = co_await task::select(task::join(attempt), task::sleep_for(bound));
  bool reached = false;
  if (got.index() == 0) {
    auto joined = std::move(std::get<0>(got));
    reached = joined && *joined;
  } else {
    attempt.abort();
  }
  roles::Came::Reach came{std::move(account), ticket, reached};
  co_return Done(Done::Mesh{roles::Came(std::move(came))});
}

asio::awaitable<Done> probe(std::shared_ptr<mesh::Peers> peers, std::string server, std::string account,
                            std::chrono::steady_clock::duration bound) {
  constexpr auto kPastEverything = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto call = peers->changes(server, account, kPastEverything, std::nullopt, std::chrono::nanoseconds(0));
  auto answered = co_await follow::within(std::move(call), bound);
  roles::Came::Probe came{std::move(account), std::nullopt, 0};
  if (!answered) {
    if (const auto* not_lead = std::get_if<mesh::PeerError::NotLead>(&answered.error().v);
        not_lead && !not_lead->lead.empty()) {
      came.lead = not_lead->lead;
      came.term = not_lead->term;
    }
  }
  co_return Done(Done::Mesh{roles::Came(std::move(came))});
}

}  // namespace probes

bool MeshMember::start_reach(const std::string& account) {
  auto* rt = task::Runtime::current();
  if (!rt) return false;
  roles::Mesh& m = link_.roles;
  roles::Reach& reach = m.reach[account];
  if (reach.in_flight) return false;
  if (reach.next_try && std::chrono::steady_clock::now() < *reach.next_try) return false;
  auto remote = needs_.remote(account);
  if (!remote) return false;
  ++m.tickets;
  reach.ticket = m.tickets;
  reach.in_flight = true;
  owner_.jobs().spawn(rt->executor(),
                      probes::drive_reach(std::move(*remote), owner_.profile(), account, reach.ticket));
  return true;
}

bool MeshMember::start_probe(const std::string& server, const std::string& account) {
  const auto& peers = link_.peers();
  if (!peers) return false;
  auto* rt = task::Runtime::current();
  if (!rt) return false;
  roles::Mesh& m = link_.roles;
  if (!m.probed.emplace(server, account).second) return false;
  ++m.tickets;
  owner_.jobs().spawn(rt->executor(), probes::probe(peers, server, account));
  return true;
}

void MeshMember::reach_came(const roles::Came::Reach& came) {
  roles::Mesh& m = link_.roles;
  auto found = m.reach.find(came.account);
  // A newer probe runs, or a full wake forgot the account's probes.
  if (found == m.reach.end() || found->second.ticket != came.ticket) return;
  roles::Reach& reach = found->second;
  reach.in_flight = false;
  const auto now = std::chrono::steady_clock::now();
  if (came.reached) {
    reach.fails = 0;
    reach.next_try.reset();
    m.reachable.insert(came.account);
    m.due = now;
    return;
  }
  if (reach.fails < std::numeric_limits<std::uint32_t>::max()) ++reach.fails;
  reach.next_try = now + probes::reach_pause(reach.fails);
}

void MeshMember::probe_came(roles::Came::Probe came) {
  said_to_lead(came.account, std::move(came.lead), came.term);
}

}  // namespace orvel_engine::worker
