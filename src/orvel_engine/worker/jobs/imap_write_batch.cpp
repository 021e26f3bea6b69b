#include "orvel_engine/worker/jobs/imap_write_batch.hpp"

#include <algorithm>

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

}  // namespace orvel_engine::worker
