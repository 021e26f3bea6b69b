// A sync run's task. Every position it moves lives only here until the owner
// takes the page in, so a run that ends early leaves the stored positions at
// the last page taken in.

#include "orvel_engine/worker/sync/task.hpp"

#include <algorithm>
#include <limits>

#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/time.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/ingest.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using namespace std::chrono;
using orvel_api::accounts::NetworkPath;
using orvel_core::Err;
using orvel_core::Result;

namespace {

constexpr std::int64_t kRecentMs = 1'814'400'000;  // 21 days
constexpr milliseconds kBackfillGap{80};
constexpr seconds kLongestWait{30};

// Hands one push to the owner and waits for its acknowledgement; Closed
// when the owner has gone or dropped the acknowledgement unanswered.
template <class Make>
asio::awaitable<Result<void, Fault>> hand_over(task::Sender<Push>& push, Make make) {
  auto [tx, rx] = task::oneshot<Result<void, Fault>>();
  if (auto sent = co_await push.async_send(make(std::move(tx))); !sent) co_return Err(Fault(Fault::Closed{}));
  auto got = co_await rx.async_wait();
  if (!got) co_return Err(Fault(Fault::Closed{}));
  co_return std::move(*got);
}

bool limited_network(const RunInputs& in) {
  const auto path = in.read->network_path.load();
  return path == NetworkPath::Metered || path == NetworkPath::Constrained;
}

void hold_back(RunInputs& in) { in.held_back->lock()->insert(in.account); }

// The oldest message date a page carries, if any.
std::optional<std::int64_t> oldest_date(const orvel_source::ChangePage& page) {
  std::optional<std::int64_t> out;
  for (const auto& change : page.changes)
    if (const auto* e = std::get_if<orvel_source::Change::Entry>(&change.v))
      out = out ? std::min(*out, e->value.date_ms) : e->value.date_ms;
  return out;
}

}  // namespace

PullChoice choose_pull(const PullState& s) {
  PullChoice c;
  const bool normal = (s.fresh && s.first) || (s.recent && !s.limited) || (s.limited && s.first) ||
                      (!s.has_continuation && s.has_checkpoint);
  if (!normal) {
    if (s.limited) {
      c.hold_back = true;
      return c;
    }
    c.backfill = true;
    c.limit = s.throttled ? 2 : 8;
    return c;
  }
  c.limit = s.budget ? 64 : 32;
  return c;
}

asio::awaitable<Result<bool, Fault>> sync_pass(RunInputs& in) {
  auto opened = co_await in.opener->open(in.remote, in.profile);
  if (!opened) co_return Err(std::move(opened).error());
  std::optional<Fault> pending;

  in.progress->stage("catalog", std::nullopt);
  const std::uint64_t generation = in.generation;
  const std::string& account = in.account;
  auto catalog = co_await hand_over(in.push, [&](Ack ack) {
    std::optional<std::string> caps;
    if (!opened->features.empty()) caps = opened->features;
    return Push(Push::Discovered{account, opened->discovery, std::nullopt, std::nullopt, generation, std::move(ack),
                                 std::move(caps)});
  });
  if (!catalog) co_return Err(std::move(catalog).error());

  auto reader = orvel_store::Store::open(in.profile, false);
  if (!reader) co_return Err(orvel_store::to_fault(reader.error()));

  bool caught_up = true;
  for (const auto& collection : opened->collections) {
    auto stored = reader->progress(account, collection);
    if (!stored) co_return Err(orvel_store::to_fault(stored.error()));
    orvel_store::Progress position = std::move(*stored);
    PullState state;
    state.fresh = state.recent = !position.checkpoint && !position.continuation;
    for (;;) {
      if (in.max_pages && in.pages >= *in.max_pages) {
        if (pending) co_return Err(std::move(*pending));
        co_return false;
      }
      state.limited = limited_network(in);
      state.has_checkpoint = position.checkpoint.has_value();
      state.has_continuation = position.continuation.has_value();
      state.budget = in.max_pages.has_value();
      state.throttled = in.backfill->slow();
      const PullChoice choice = choose_pull(state);
      if (choice.hold_back) {
        hold_back(in);
        caught_up = false;
        break;
      }
      // Older mail pulled on a free network: nothing is held back any more.
      if (choice.backfill) in.held_back->lock()->erase(account);
      const bool one_page = state.limited;
      orvel_source::PullRequest request{collection, position.checkpoint, position.continuation, choice.limit, one_page};
      state.fresh = false;
      state.first = false;
      if (choice.backfill) {
        auto waiter = in.progress->waiting(orvel_source::download::WaitReason::Budget);
        co_await task::sleep(kBackfillGap);
      }
      auto page = co_await opened->source->pull(std::move(request));
      if (!page) co_return Err(Fault::from(page.error()));

      if (auto oldest = oldest_date(*page)) state.recent = *oldest >= orvel_core::time::now_ms() - kRecentMs;
      if (const auto* partial = std::get_if<orvel_source::PageEnd::Partial>(&page->end.v);
          partial && partial->value.size() >= 2 && partial->value.ends_with(":0"))
        state.recent = false;
      ++in.pages;
      bool finished = true;
      if (const auto* more = std::get_if<orvel_source::PageEnd::More>(&page->end.v)) {
        position.continuation = more->value;
        finished = false;
      } else if (const auto* partial = std::get_if<orvel_source::PageEnd::Partial>(&page->end.v)) {
        position.continuation = partial->value;
        finished = false;
      } else if (const auto* failed = std::get_if<orvel_source::PageEnd::Retry>(&page->end.v)) {
        if (!pending) pending.emplace(Fault::Provider{failed->value});
      }

      in.progress->stage("commit", std::nullopt);
      auto taken = co_await hand_over(in.push, [&](Ack ack) {
        return Push(Push::Page{account, collection, generation, std::move(*page), 1, std::move(ack)});
      });
      if (!taken) co_return Err(std::move(taken).error());
      if (finished) break;
      if (one_page) {
        hold_back(in);
        caught_up = false;
        break;
      }
    }
  }
  if (pending) co_return Err(std::move(*pending));
  co_return caught_up;
}

asio::awaitable<Done> sync_run(RunInputs in) {
  in.pages = 0;
  Result<bool, Fault> outcome = false;
  for (;;) {
    nanoseconds remaining{};
    std::uint32_t slow_count = 0;
    {
      auto cooldown = in.cooldown->lock();
      remaining = cooldown->remaining(steady_clock::now());
      slow_count = cooldown->slow_count;
    }
    if (remaining > kLongestWait) {
      const auto whole = duration_cast<seconds>(remaining);
      const std::uint64_t secs = static_cast<std::uint64_t>(whole.count()) + (remaining > whole ? 1 : 0);
      outcome = Err(Fault(Fault::RateLimited{secs}));
      break;
    }
    if (remaining > nanoseconds::zero()) {
      in.progress->slowdown(steady_clock::now() + remaining);
      co_await task::sleep(remaining);
    }
    if (slow_count != 0) in.backfill->throttled();
    in.progress->stage("connect", std::nullopt);
    outcome = co_await sync_pass(in);
    if (outcome) {
      in.cooldown->lock()->clear();
      break;
    }
    const Fault& fault = outcome.error();
    if (const auto* limited = std::get_if<Fault::RateLimited>(&fault.v)) {
      in.cooldown->lock()->slow(limited->value);
      continue;
    }
    if (const auto* provider = std::get_if<Fault::Provider>(&fault.v);
        provider && provider->value.kind == orvel_source::FailureKind::RateLimited) {
      in.cooldown->lock()->slow(provider->value.retry_after);
      continue;
    }
    break;
  }
  co_return Done(Done::Sync{std::move(in.account), in.run, std::move(outcome)});
}

}  // namespace orvel_engine::worker
