#include "source_gmail/parts/thread.hpp"

namespace source_gmail::parts {

namespace {
constexpr std::uint64_t kThreadAnswer = 25165824;
constexpr std::uint32_t kThreadUnits = 120;  // the most one call may cost
}  // namespace

boost::asio::awaitable<Result<std::vector<ThreadOutcome>>> materialize_thread(Fetch& fetch,
                                                                             std::string_view thread_id,
                                                                             std::uint64_t budget) {
  if (!valid(thread_id)) co_return orvel_core::Err(SourceError(SourceError::Protocol{}));
  auto full = co_await fetch.thread("threads/" + std::string(thread_id),
                                    full_format("messages(id,threadId,payload)"),
                                    kThreadAnswer, kThreadUnits);
  if (!full) co_return orvel_core::Err(std::move(full.error()));
  std::vector<ThreadOutcome> out;
  out.reserve(full->messages.items.size());
  for (Message& m : full->messages.items) {
    if (!m.payload) {
      out.emplace_back(std::move(m.id), orvel_core::Err(SourceError(SourceError::Protocol{})));
      continue;
    }
    auto parts = co_await materialize(std::move(m.payload), fetch, m.id, kComplex, budget, true, true);
    out.emplace_back(std::move(m.id), std::move(parts));
  }
  co_return out;
}

}  // namespace source_gmail::parts
