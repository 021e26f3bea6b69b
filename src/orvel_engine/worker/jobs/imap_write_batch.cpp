#include "orvel_engine/worker/jobs/imap_write_batch.hpp"

#include <algorithm>
#include <map>

#include "orvel_engine/worker/jobs/ask_owner.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using orvel_core::Err;
using orvel_core::Result;

std::string_view batch_status(orvel_source::Outcome outcome, bool undo) noexcept {
  using O = orvel_source::Outcome;
  switch (outcome) {
    case O::Applied:
      return "applied";
    case O::Satisfied:
      return undo ? "conflict" : "satisfied";
    case O::Conflict:
    case O::Rejected:
      return "conflict";
    case O::Gone:
      return "gone";
    case O::Uncertain:
      return "uncertain";
    case O::CopiedUnconfirmed:
      return "copied-unconfirmed";
  }
  return "uncertain";
}

asio::awaitable<Result<std::vector<BatchStatus>, Fault>> imap_write_batch(ImapBatch batch) {
  auto opened = co_await batch.opener->source(batch.remote, batch.profile);
  if (!opened) co_return Err(std::move(opened).error());
  auto& source = **opened;
  if (!batch.jobs.empty() && batch.jobs.front().verb == "move") {
    std::vector<std::string> entries;
    entries.reserve(batch.jobs.size());
    for (const auto& job : batch.jobs) entries.push_back(job.entry);
    auto witnesses = co_await source.move_witnesses(entries, batch.jobs.front().dest);
    if (!witnesses) co_return Err(Fault::from(witnesses.error()));
    std::vector<std::pair<std::int64_t, std::string>> pairs;
    const std::size_t n = std::min(batch.jobs.size(), witnesses->size());
    for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(batch.jobs[i].id, std::move((*witnesses)[i]));
    // Nothing moves on the server until the owner has them.
    auto stored = co_await ask_owner<void>(batch.push, [&](Ack reply) {
      return Push::Witnesses{std::move(pairs), std::move(reply)};
    });
    if (!stored) co_return Err(std::move(stored).error());
  }
  auto applying = source.apply(std::move(batch.operation));
  auto report = co_await std::move(applying);
  if (!report) co_return Err(Fault::from(report.error()));
  std::vector<BatchStatus> out;
  const std::size_t n = std::min(batch.jobs.size(), report->size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& result = (*report)[i];
    out.push_back(BatchStatus{std::move(batch.jobs[i]), std::string(batch_status(result.outcome, batch.undo)),
                              std::move(result.replacement)});
  }
  (void)co_await source.close();
  co_return out;
}

asio::awaitable<Result<std::vector<RecoveredMove>, Fault>> imap_recover_batch(ImapRecovery batch) {
  auto opened = co_await batch.opener->source(batch.remote, batch.profile);
  if (!opened) co_return Err(std::move(opened).error());
  auto& source = **opened;
  // The jobs of one destination, in job order.
  std::map<std::string, std::vector<std::size_t>> by_dest;
  for (std::size_t i = 0; i < batch.jobs.size(); ++i) by_dest[batch.jobs[i].dest].push_back(i);
  std::vector<RecoveredMove> out(batch.jobs.size(), RecoveredMove(orvel_source::MoveFate::Undetermined{}));
  std::optional<Fault> failed;
  for (const auto& [dest, at] : by_dest) {
    std::vector<orvel_source::WitnessedMove> moves;
    moves.reserve(at.size());
    for (const std::size_t i : at) moves.push_back({batch.jobs[i].entry, batch.jobs[i].witness.value_or("")});
    auto locating = source.locate_moves(moves, dest);
    auto located = co_await std::move(locating);
    if (!located) {
      failed = Fault::from(located.error());
      break;
    }
    if (located->size() != at.size()) {
      failed = Fault(Fault::Invalid{});
      break;
    }
    for (std::size_t k = 0; k < at.size(); ++k) {
      auto& one = (*located)[k];
      out[at[k]] = one ? RecoveredMove(std::move(*one)) : RecoveredMove(Err(Fault::from(one.error())));
    }
  }
  (void)co_await source.close();
  if (failed) co_return Err(std::move(*failed));
  co_return out;
}

}  // namespace orvel_engine::worker
