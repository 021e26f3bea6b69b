// The turns of mail classification by the agent server: a small batch of
// new mail read from the store, each message asked about on its own (at
// most four requests at a time), the verdicts kept, and the server's
// refusals turned into back-off, a pause, a switched-off connection or a
// skipped message; and the release of mail held back for a verdict.

#include <algorithm>
#include <limits>
#include <variant>

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_core/task/sync.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/agents/agent_link.hpp"
#include "orvel_engine/worker/agents/classify.hpp"
#include "orvel_engine/worker/bodies/bodies.hpp"
#include "orvel_engine/worker/network/connectivity.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/views/views.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/triage/verdicts.hpp"

namespace orvel_engine::worker {

namespace task = orvel_core::task;
using orvel_core::Result;
using orvel_store::verdict::Letter;
using orvel_store::verdict::Verdict;

namespace turn_wire {

// The most messages one turn asks about, and how many requests it has in flight.
constexpr std::int64_t kBatch = 8;
constexpr std::size_t kInFlight = 4;
// How long after a turn that ran the next one comes at the latest.
constexpr std::chrono::seconds kRest{15};
// The shortest pause a rate limit leaves, from the turn's start.
constexpr std::int64_t kShortestPauseMs = 1000;

// Why one message got no verdict.
struct Refused {
  enum class Kind : std::uint8_t { Unreachable, Password, BadAnswer, Limited };
  Kind kind = Kind::Unreachable;
  std::int64_t retry_at_ms = 0;  // for Limited
};

// What the server's answer did for one message.
struct Asked {
  std::string a;
  std::string id;
  std::variant<Verdict, Refused> result;
};

Refused refused(Refused::Kind kind) {
  return Refused{kind, 0};
}

// Asks about one letter. Works on copies only; never touches the worker or the store.
boost::asio::awaitable<Asked> ask_one(morvane::HttpCall http, morvane::Client client,
                                      orvel_api::answer::MorvaneModel model, Letter letter,
                                      std::shared_ptr<task::Semaphore> permits) {
  Asked out{letter.a, letter.id, refused(Refused::Kind::Unreachable)};
  auto permit = co_await permits->acquire();
  if (!permit) co_return out;
  auto body = morvane::decision_request(model, morvane::input(letter));
  if (!body) {
    out.result = refused(Refused::Kind::BadAnswer);
    co_return out;
  }
  morvane::Request request{"POST", std::string(morvane::kDecisionsRoute), std::move(*body),
                           std::chrono::milliseconds(5000)};
  // Made before it is awaited: GCC 12 frees a temporary argument of a co_await twice.
  auto asking = http(std::move(client), std::move(request));
  auto got = co_await std::move(asking);
  const std::int64_t now_ms = orvel_core::time::now_ms();
  if (!got) {
    out.result = refused(got.error() == morvane::Failed::BadAnswer ? Refused::Kind::BadAnswer
                                                                   : Refused::Kind::Unreachable);
    co_return out;
  }
  const unsigned status = got->status;
  if (status == 401 || status == 403) {
    out.result = refused(Refused::Kind::Password);
  } else if (status == 429) {
    const std::int64_t after = morvane::retry_after(got->retry_after, now_ms);
    std::int64_t at = 0;
    if (__builtin_add_overflow(now_ms, after, &at)) at = std::numeric_limits<std::int64_t>::max();
    out.result = Refused{Refused::Kind::Limited, at};
  } else if (status < 200 || status > 299) {
    out.result = refused(Refused::Kind::Unreachable);
  } else if (auto classified = morvane::answers(got->body)) {
    out.result = Verdict{classified->important, std::move(classified->kind), classified->confidence,
                         model.provider + "/" + model.id, now_ms};
  } else {
    out.result = refused(Refused::Kind::BadAnswer);
  }
  co_return out;
}

}  // namespace turn_wire

bool AgentLink::may_work() {
  return owner_.settings().background &&
         needs_.connectivity().network() != orvel_api::accounts::NetworkPath::Offline;
}

std::optional<Instant> AgentLink::open_due() {
  auto& open = open_;
  open.load(owner_.store());
  if (!open.link.active || !may_work()) return std::nullopt;
  const std::int64_t now_ms = orvel_core::time::now_ms();
  const Instant now = morvane::Clock::now();
  auto at = morvane::next_turn(open, now_ms, now);
  if (!at) return at;
  const bool paused = open.link.until_ms && now_ms < *open.link.until_ms;
  if (!paused && !open.more) at = std::max(*at, rested_);
  return at;
}

void AgentLink::classify_soon() {
  open_.load(owner_.store());
  if (open_.link.active) open_.more = true;
}

bool AgentLink::reading_ahead(const std::string& account) const {
  const BodyFetches& fetches = needs_.body_fetches();
  if (fetches.warm_tasks.contains(account)) return true;
  return std::any_of(fetches.watches.begin(), fetches.watches.end(),
                     [&](const auto& watch) { return watch.first.first.account == account; });
}

boost::asio::awaitable<void> AgentLink::open_turn(std::optional<std::chrono::milliseconds> grace,
                                                  bool after_head) {
  using namespace turn_wire;
  auto& open = open_;
  open.load(owner_.store());
  if (!open.link.active || !may_work()) co_return;
  const std::int64_t start_ms = orvel_core::time::now_ms();
  open.more = false;
  if (open.link.until_ms && *open.link.until_ms > start_ms) co_return;
  if (morvane::Clock::now() < open.due) co_return;
  if (!open.client && !ensure_client()) {
    open.back_off();
    rested_ = {};
    co_return;
  }
  std::optional<orvel_api::answer::MorvaneModel> model;
  if (open.link.model) model = morvane::parse_model(*open.link.model);
  auto* rt = task::Runtime::current();
  if (!open.client || !model || !open.http || !rt) {
    rested_ = morvane::Clock::now() + kRest;
    co_return;
  }
  const morvane::Client client = *open.client;
  const morvane::HttpCall http = open.http;
  const std::int64_t since = open.link.at_ms.value_or(start_ms);
  // Text that a read in flight brings reaches the store only through the
  // owner, which waits on this turn; a turn after new mail therefore takes
  // the letters that are there, and the text that lands later calls for a
  // turn of its own (classify_soon).
  std::vector<Letter> batch;
  auto read = owner_.store().verdicts().to_verdict(since, kBatch);
  if (!read) {
    log::note("Morvane: new mail not read", read.error());
    rested_ = morvane::Clock::now() + kRest;
    co_return;
  }
  for (auto& letter : *read) {
    if (open.skipped.contains({letter.a, letter.id})) continue;
    if (!needs_.fetches(letter.a)) continue;
    batch.push_back(std::move(letter));
  }
  if (batch.empty()) {
    rested_ = morvane::Clock::now() + kRest;
    co_return;
  }

  const std::size_t count = batch.size();
  log::note("Morvane: reading new mail", std::to_string(count) + " message(s) with " + model->id);
  auto permits = std::make_shared<task::Semaphore>(kInFlight);
  task::JoinSet<Asked> tasks;
  for (auto& letter : batch)
    tasks.spawn(rt->executor(), ask_one(http, client, *model, std::move(letter), permits));
  std::optional<Instant> limit;
  if (grace) {
    const Instant started = morvane::Clock::now();
    if (*grace <= Instant::max() - started) limit = started + *grace;
  }
  std::vector<Asked> outcomes;
  while (!tasks.is_empty()) {
    std::optional<Result<Asked, task::JoinError>> joined;
    if (limit) {
      auto racing = task::select(task::join_next(tasks), task::sleep_until(*limit));
      auto got = co_await std::move(racing);
      if (got.index() == 1) {
        // Messages not answered in time are asked about in a later turn.
        tasks.abort_all();
        break;
      }
      joined = std::move(std::get<0>(got));
    } else {
      joined = co_await tasks.async_join_next();
    }
    if (!joined) break;
    if (*joined) outcomes.push_back(std::move(**joined));
  }

  auto& verdicts_store = owner_.store();
  bool failed = false;
  for (auto& outcome : outcomes) {
    if (auto* verdict = std::get_if<Verdict>(&outcome.result)) {
      if (auto kept =
              verdicts_store.verdicts().keep_verdict(outcome.a, outcome.id, *verdict, after_head);
          !kept)
        log::note("Morvane's verdict not kept", kept.error());
      continue;
    }
    const auto& refusal = std::get<Refused>(outcome.result);
    switch (refusal.kind) {
      case Refused::Kind::Password:
        if (open.link.address) {
          failed = true;
          open.link.active = false;
          open.problem = orvel_api::answer::MorvaneProblem::Password;
          open.client.reset();
          if (auto saved = morvane::save_link(verdicts_store, open.link); !saved)
            log::note("Morvane's refusal not kept", saved.error());
          break;
        }
        [[fallthrough]];  // a server found by discovery: its registration is read again
      case Refused::Kind::Unreachable:
        failed = true;
        open.client.reset();
        open.back_off();
        break;
      case Refused::Kind::BadAnswer:
        open.skipped.insert({outcome.a, outcome.id});
        break;
      case Refused::Kind::Limited: {
        std::int64_t shortest = 0;
        if (__builtin_add_overflow(start_ms, kShortestPauseMs, &shortest))
          shortest = std::numeric_limits<std::int64_t>::max();
        const std::int64_t until = std::max(refusal.retry_at_ms, shortest);
        open.link.until_ms = until;
        if (auto saved = morvane::save_link(verdicts_store, open.link); !saved)
          log::note("Morvane's limit not kept", saved.error());
        open.due = morvane::Clock::now() + std::chrono::milliseconds(until - start_ms);
        break;
      }
    }
  }
  if (!failed) {
    open.wait = std::chrono::seconds(4);
    rested_ = morvane::Clock::now() + kRest;
  } else {
    rested_ = {};
  }
  open.more = count == static_cast<std::size_t>(kBatch);
  if (!after_head) {
    if (auto released = open_apply(); !released)
      log::note("change not announced", released.error());
  }
}

Result<void, Fault> AgentLink::open_apply() {
  std::vector<orvel_store::verdict::Pair> keep;
  for (const auto& [account, scope] : needs_.views().scopes()) keep.emplace_back(account, scope);
  auto released = owner_.store().verdicts().apply_held(keep);
  if (!released) return orvel_core::Err(orvel_store::to_fault(released.error()));
  if (released->empty()) return {};
  std::vector<std::string> accounts;
  for (auto& [account, conversation] : *released) accounts.push_back(std::move(account));
  std::sort(accounts.begin(), accounts.end());
  accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
  return owner_.changed(std::move(accounts), {}, Changed{.list = true});
}

}  // namespace orvel_engine::worker
