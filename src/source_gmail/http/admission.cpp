#include "source_gmail/http/admission.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "orvel_core/task/carried.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/task/watch.hpp"
#include "source_gmail/http/api.hpp"

namespace source_gmail::http {

namespace asio = boost::asio;
using orvel_source::download::WaitReason;


// --- per-task values

asio::awaitable<Locals> locals() {
  auto values = co_await orvel_core::task::carried<Locals>();
  co_return values ? std::move(*values) : Locals{};
}

asio::awaitable<bool> background() {
  Locals values = co_await locals();
  co_return values.lane && values.lane->rank() != 0;
}

asio::awaitable<void> detail::run_with_locals(std::shared_ptr<const Locals> values, asio::awaitable<void> work) {
  // A nested setting replaces the caller's values, so it stays one layer deep.
  co_await orvel_core::task::run_carrying(std::move(values), std::move(work));
}

// --- lanes

Lane Lane::make(std::uint8_t rank) {
  Lane lane;
  lane.rank_ = std::make_shared<std::atomic<std::uint8_t>>(rank);
  return lane;
}

std::uint8_t Lane::rank() const { return rank_ ? rank_->load(std::memory_order_relaxed) : 0; }

void Lane::set_rank(std::uint8_t rank) const {
  if (rank_) rank_->store(rank, std::memory_order_relaxed);
}

// --- the queue's choice

std::size_t in_flight_limit(std::uint8_t rank) {
  switch (rank) {
    case 0:
    case 1:
      return 6;
    case 2:
      return 4;
    case 3:
      return 1;
    default:
      return 4;
  }
}

namespace {

// One entry as a pass sees it: its rank is read once per pass.
struct Seen {
  std::uint64_t seq;
  std::uint8_t rank;
  std::uint32_t units;
  std::chrono::steady_clock::time_point enqueued;
};

struct Choice {
  std::uint64_t seq = 0;
  std::uint8_t rank = 0;
};

Choice choose(const Queue& q, const Budget& budget, std::chrono::steady_clock::time_point now,
              std::vector<Seen>& seen) {
  seen.clear();
  seen.reserve(q.queue.size());
  for (const auto& [seq, e] : q.queue) seen.push_back(Seen{seq, e.lane.rank(), e.units, e.enqueued});
  if (seen.empty()) return {};

  bool sync_waiting = false;
  bool foreground_waiting = false;
  for (const Seen& s : seen) {
    sync_waiting = sync_waiting || s.rank == 1;
    foreground_waiting = foreground_waiting || s.rank == 0;
  }
  const bool catch_up = q.foreground_streak >= 4 && sync_waiting;
  const std::uint32_t used = budget.live_units(now);
  const std::uint32_t free = budget.capacity > used ? budget.capacity - used : 0;

  // How many units a sync call may spend now without putting off the moment
  // any waiting foreground call fits.
  std::uint32_t spare = 0;
  if (foreground_waiting) {
    bool one_fits = false;
    for (const Seen& s : seen) one_fits = one_fits || (s.rank == 0 && s.units <= free);
    if (!one_fits) {
      for (std::uint32_t e = 5; e >= 1 && spare == 0; --e) {
        bool all = true;
        for (const Seen& s : seen) {
          if (s.rank != 0) continue;
          if (!budget.spare_before(now, s.units, e)) {
            all = false;
            break;
          }
        }
        if (all) spare = e;
      }
    }
  }

  auto key = [&](const Seen& s) {
    const auto waited = now > s.enqueued ? now - s.enqueued : std::chrono::steady_clock::duration::zero();
    unsigned cls;
    if (s.rank == 1 && (catch_up || s.units <= spare))
      cls = 0;
    else if (s.rank == 0 && (s.units <= free || waited >= kWindow))
      cls = 1;
    else if (s.rank == 1 && s.units <= free && foreground_waiting)
      cls = 2;
    else if (s.rank == 0)
      cls = 3;
    else
      cls = s.rank + 4u;
    const bool large = s.rank == 1 && s.units >= 6;
    return std::tuple(cls, large, s.seq);
  };
  const Seen* best = &seen.front();
  auto best_key = key(*best);
  for (const Seen& s : seen) {
    auto k = key(s);
    if (k < best_key) {
      best = &s;
      best_key = k;
    }
  }
  return Choice{best->seq, best->rank};
}

}  // namespace

std::uint64_t admission_winner(const Queue& q, const Budget& budget, std::chrono::steady_clock::time_point now) {
  std::vector<Seen> seen;
  return choose(q, budget, now, seen).seq;
}

Pass admission_pass(Queue& q, orvel_core::task::Guarded<Budget>& budget, std::uint64_t seq,
                    std::chrono::steady_clock::time_point now, std::optional<bool> demand_read,
                    orvel_source::download::Progress* history) {
  std::vector<Seen> seen;
  const Choice choice = budget.with([&](const Budget& b) { return choose(q, b, now, seen); });
  std::uint8_t own_rank = 0;
  for (const Seen& s : seen)
    if (s.seq == seq) own_rank = s.rank;

  Pass pass;
  pass.winner = choice.seq;
  if (choice.seq == seq && q.in_flight < in_flight_limit(own_rank)) {
    Budget::Admission got = budget.with([&](Budget& b) {
      return b.admit(q.queue.at(seq).units, own_rank >= 2, own_rank == 0, now, demand_read, history);
    });
    if (auto* failure = std::get_if<orvel_source::SourceError>(&got)) {
      pass.outcome = Pass::Outcome::Failed;
      pass.failure = std::move(*failure);
      return pass;
    }
    if (auto* wait = std::get_if<Budget::Wait>(&got)) {
      pass.deadline = wait->until;
      pass.reason = WaitReason::Budget;
      return pass;
    }
    ++q.in_flight;
    q.queue.erase(seq);
    q.foreground_streak =
        own_rank == 0 ? static_cast<std::uint8_t>(std::min<unsigned>(q.foreground_streak + 1u, 255u)) : 0;
    pass.outcome = Pass::Outcome::Admitted;
    return pass;
  }
  pass.reason = choice.rank < own_rank ? WaitReason::ForegroundWork : WaitReason::Budget;
  return pass;
}

// --- tickets

Ticket::Ticket(std::shared_ptr<Api> api, std::uint64_t seq) : api_(std::move(api)), seq_(seq) {}

Ticket::Ticket(Ticket&& o) noexcept
    : api_(std::move(o.api_)), seq_(o.seq_), admitted_(o.admitted_) {}

Ticket& Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    release();
    api_ = std::move(o.api_);
    seq_ = o.seq_;
    admitted_ = o.admitted_;
  }
  return *this;
}

Ticket::~Ticket() { release(); }

void Ticket::release() {
  if (!api_) return;
  {
    auto q = api_->admission.lock();
    if (admitted_) {
      if (q->in_flight > 0) --q->in_flight;
    } else {
      q->queue.erase(seq_);
    }
  }
  api_->wake();
  api_.reset();
}

// --- admission

void Api::wake() {
  if (wakeup) wakeup->send_if_modified([](std::uint64_t& n) {
      ++n;
      return true;
    });
}

asio::awaitable<Result<Ticket>> Api::admit(std::uint32_t units) {
  namespace task = orvel_core::task;
  Locals values = co_await locals();
  // Outside any lane a call is urgent, and nobody else can re-rank it.
  const Lane lane = values.lane ? *values.lane : Lane::make(0);
  if (!wakeup) co_return orvel_core::Err(SourceError::Offline{});
  task::WatchReceiver<std::uint64_t> changes = wakeup->subscribe();
  std::uint64_t seq = 0;
  {
    auto q = admission.lock();
    seq = ++q->next_seq;
    q->queue.emplace(seq, QueueEntry{lane, units, Clock::now()});
  }
  // From here on the ticket owns the entry: any way out of this coroutine
  // short of admission removes it and wakes the others.
  Ticket ticket(shared_from_this(), seq);
  wake();
  for (;;) {
    if (auto ok = live(); !ok) co_return orvel_core::Err(std::move(ok).error());
    Pass pass;
    {
      auto q = admission.lock();
      pass = admission_pass(*q, budget, seq, Clock::now(), values.demand_read, values.history.get());
    }
    if (pass.outcome == Pass::Outcome::Admitted) {
      ticket.mark_admitted();
      wake();
      co_return Result<Ticket>(std::move(ticket));
    }
    if (pass.outcome == Pass::Outcome::Failed) co_return orvel_core::Err(std::move(*pass.failure));

    std::optional<orvel_source::download::Waiting> counted;
    if (values.history) counted.emplace(values.history->waiting(pass.reason));
    if (pass.deadline) {
      auto woke = co_await task::select(task::changed(changes), task::sleep_until(*pass.deadline));
      if (woke.index() == 0) {
        if (!std::get<0>(woke)) co_return orvel_core::Err(SourceError::Offline{});
      } else {
        // The window moved for everybody, not only for this call.
        wake();
      }
    } else {
      auto changed = co_await changes.async_changed();
      if (!changed) co_return orvel_core::Err(SourceError::Offline{});
    }
  }
}

}  // namespace source_gmail::http
