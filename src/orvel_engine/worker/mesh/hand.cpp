// Handing write jobs to the lead. A follower queues the person's mail
// actions as write jobs like any server, but the account's lead writes them
// to the provider: the follower takes batches of its queued jobs, marks them
// handed under the lead's term and sends them to the lead. A batch the lead
// took whole is followed by the next at once; a failed or partly taken one
// pauses the account and the next batch first takes every handed job back
// (the lead acknowledges those it already holds without queuing them twice).
// A batch the lead refuses is handed again one job at a time, and the first
// job it refuses alone ends in conflict here.

#include "orvel_engine/worker/mesh/hand.hpp"

#include <algorithm>
#include <optional>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_engine/worker/mesh/follow.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/repl/replication.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using orvel_core::Err;
using orvel_core::Result;
using orvel_store::repl::HandedJob;

namespace hand {

asio::awaitable<Done> batch(std::shared_ptr<mesh::Peers> peers, std::string lead, std::string account,
                            std::vector<HandedJob> jobs, std::uint64_t term, std::chrono::steady_clock::duration bound) {
  auto call = peers->hand(lead, account, jobs);
  auto answered = co_await follow::within(std::move(call), bound);
  roles::Came::Hand came{std::move(account), std::move(lead), std::move(jobs), std::move(answered), term};
  co_return Done(Done::Mesh{roles::Came(std::move(came))});
}

asio::awaitable<Done> singly(std::shared_ptr<mesh::Peers> peers, std::string lead, std::string account,
                             std::vector<HandedJob> jobs, std::uint64_t term, std::chrono::steady_clock::duration bound) {
  for (auto& job : jobs) {
    std::vector<HandedJob> one{job};
    auto call = peers->hand(lead, account, std::move(one));
    auto answered = co_await follow::within(std::move(call), bound);
    // Any list means the lead holds the job; the rest wait for later
    // batches once one fails.
    if (answered) continue;
    std::vector<HandedJob> failed{std::move(job)};
    roles::Came::Hand came{std::move(account), std::move(lead), std::move(failed), Err(std::move(answered).error()),
                           term};
    co_return Done(Done::Mesh{roles::Came(std::move(came))});
  }
  roles::Came::Hand came{std::move(account), std::move(lead), {}, std::vector<std::int64_t>{}, term};
  co_return Done(Done::Mesh{roles::Came(std::move(came))});
}

}  // namespace hand

void MeshMember::hand(const std::string& account) {
  const auto& peers = link_.peers();
  if (!peers) return;
  roles::Mesh& m = link_.roles;
  auto found = m.sides.find(account);
  if (found == m.sides.end()) return;
  roles::Side& side = found->second;
  const auto* known = std::get_if<roles::LeadState::Known>(&side.lead.v);
  if (!known || side.handing || std::chrono::steady_clock::now() < side.hand_at) return;
  auto* rt = task::Runtime::current();
  if (!rt) return;
  const std::string lead = known->server;
  const std::uint64_t term = known->term;
  auto repl = owner_.store().repl();
  if (side.unhand_first) {
    // Cleared first: a failing store does not hold every later hand-off.
    side.unhand_first = false;
    if (auto r = repl.unhand(account, term); !r) {
      log::note("store: unhand failed", r.error());
      return;
    }
  }
  auto jobs = repl.jobs_to_hand(account, hand::kBatch);
  if (!jobs) {
    log::note("store: jobs_to_hand failed", jobs.error());
    return;
  }
  if (jobs->empty()) return;
  // Nothing goes while the stored lead record and the side disagree.
  for (const auto& job : *jobs)
    if (job.term != term) return;
  std::vector<std::int64_t> numbers;
  numbers.reserve(jobs->size());
  for (const auto& job : *jobs) numbers.push_back(job.j);
  if (auto r = repl.mark_handed(numbers, term); !r) {
    log::note("store: mark_handed failed", r.error());
    return;
  }
  side.handing = true;
  ++m.tickets;
  owner_.jobs().spawn(rt->executor(), hand::batch(peers, lead, account, std::move(*jobs), term));
}

void MeshMember::hand_singly(const std::string& account, const std::string& lead, std::uint64_t term,
                             std::vector<HandedJob> jobs) {
  const auto& peers = link_.peers();
  if (!peers) return;
  auto* rt = task::Runtime::current();
  if (!rt) return;
  roles::Mesh& m = link_.roles;
  if (auto found = m.sides.find(account); found != m.sides.end()) found->second.handing = true;
  ++m.tickets;
  owner_.jobs().spawn(rt->executor(), hand::singly(peers, lead, account, std::move(jobs), term));
}

void MeshMember::not_taken(const std::string& account, std::uint64_t term, std::int64_t job) {
  auto settle = [&]() -> Result<void, Fault> {
    if (auto r = owner_.store().repl().unhand(account, term); !r) return Err(orvel_store::to_fault(r.error()));
    auto write_back = owner_.store().write_back();
    auto found = write_back.job(job);
    if (!found) return Err(orvel_store::to_fault(found.error()));
    // A job that became final meanwhile, or is still handed under a later
    // term, is left alone.
    if (found->state != "queued" && found->state != "waiting") return {};
    if (auto r = write_back.finish_write(*found, "conflict", std::nullopt); !r)
      return Err(orvel_store::to_fault(r.error()));
    std::vector<orvel_api::list::Key> threads{orvel_api::list::Key(account, found->thread)};
    return owner_.changed({account}, std::move(threads), Changed{.directory = true, .list = true, .reader = true});
  };
  if (auto r = settle(); !r) log::note("a change the lead refused", r.error());
}

void MeshMember::hand_came(roles::Came::Hand came) {
  roles::Mesh& m = link_.roles;
  auto found = m.sides.find(came.account);
  if (found == m.sides.end()) return;
  roles::Side& side = found->second;
  side.handing = false;
  const auto* known = std::get_if<roles::LeadState::Known>(&side.lead.v);
  const bool same_lead = known && known->server == came.lead;
  const auto now = std::chrono::steady_clock::now();
  if (came.outcome) {
    const auto& taken = *came.outcome;
    bool whole = true;
    for (const auto& job : came.jobs)
      if (std::find(taken.begin(), taken.end(), job.j) == taken.end()) whole = false;
    if (!whole) {
      side.unhand_first = true;
      side.hand_at = now + hand::kPause;
      return;
    }
    side.hand_at = now;
    if (same_lead) hand(came.account);
    return;
  }
  side.unhand_first = true;
  side.hand_at = now + hand::kPause;
  const mesh::PeerError& error = came.outcome.error();
  if (const auto* not_lead = std::get_if<mesh::PeerError::NotLead>(&error.v)) {
    // The server asked names another lead: the election hears of it.
    said_to_lead(came.account, not_lead->lead.empty() ? std::nullopt : std::optional<std::string>(not_lead->lead),
                 not_lead->term);
    return;
  }
  const bool refused = std::holds_alternative<mesh::PeerError::Invalid>(error.v) ||
                       std::holds_alternative<mesh::PeerError::Refused>(error.v);
  if (!refused || !same_lead) return;
  if (came.jobs.size() == 1) {
    not_taken(came.account, came.term, came.jobs.front().j);
  } else if (came.jobs.size() > 1) {
    hand_singly(came.account, came.lead, came.term, std::move(came.jobs));
  }
}

}  // namespace orvel_engine::worker
