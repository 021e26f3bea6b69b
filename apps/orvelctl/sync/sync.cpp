#include "orvelctl/sync/sync.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_store/cli_queries.hpp"
#include "orvel_store/intake/body_cache.hpp"
#include "orvel_store/intake/ingest.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/queries/queries.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/store.hpp"
#include "orvelctl/words.hpp"
#include "source_synthetic/synthetic.hpp"

namespace orvelctl {

namespace {

namespace asio = boost::asio;
using orvel_core::Err;

// Drives one source call to its end on this thread; the command has no
// runtime of its own.
template <class T>
orvel_core::Result<T, orvel_source::SourceError> finish(orvel_source::Pending<T> pending) {
  asio::io_context ctx;
  std::optional<orvel_core::Result<T, orvel_source::SourceError>> out;
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(pending),
                 [&](std::exception_ptr e, orvel_core::Result<T, orvel_source::SourceError> r) {
                   failure = e;
                   if (!e) out.emplace(std::move(r));
                 });
  ctx.run();
  if (failure) std::rethrow_exception(failure);  // a source that throws is a bug
  return std::move(*out);
}

std::string text(const orvel_store::Error& e) { return e.message(); }
std::string text(const orvel_source::SourceError& e) { return e.message(); }
std::string text(const std::string& e) { return e; }

#define CLI_TRY(var, expr)                      \
  auto var##_r = (expr);                        \
  if (!var##_r) return Err(text(var##_r.error())); \
  auto var = std::move(*var##_r)
#define CLI_CHECK(expr)                          \
  do {                                           \
    auto r_ = (expr);                            \
    if (!r_) return Err(text(r_.error()));       \
  } while (0)

constexpr std::int64_t kWarmWindowMs = 2'592'000'000;  // 30 days
constexpr std::uint64_t kPageLimit = 32;
// Nobody reads the profile during this pass, so the index is filled in few
// large transactions: each commit writes a new index segment and merges older
// ones, and each costs a flush to disk.
constexpr std::uint32_t kIndexRows = 5000;
// Fetched bodies are stored a batch at a time, in one transaction each; the
// batch is cut at this many bytes so that memory stays bounded.
constexpr std::size_t kBodyBatchBytes = 16 * 1024 * 1024;

constexpr std::string_view kRealProfile =
    "this profile holds a mail account, and `sync --once` fills demonstration profiles only; "
    "sync an account with `sync NAME --once`. Nothing was done.";

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

orvel_core::Result<void, std::string> sync(orvel_store::Store& store, std::ostream& out) {
  // Every engine start leaves a demonstration record in the profile, so the
  // record alone does not make a profile a demonstration one: demonstration
  // mail is never written beside a real account.
  CLI_TRY(real, store.queries().holds_real_accounts());
  if (real) return Err(std::string(kRealProfile));
  CLI_CHECK(store.schema_steps().init_credentials());
  // The offline search reads the index this pass fills.
  CLI_CHECK(store.schema_steps().init_search());
  CLI_TRY(demo, store.demo());
  auto sources = source_synthetic::accounts(demo);
  const std::uint64_t accounts = sources.size();
  std::uint64_t changes = 0, bodies_cached = 0;
  std::int32_t ops_applied = 0;
  for (auto& source : sources) {
    CLI_TRY(discovery, finish(source->discover()));
    CLI_CHECK(store.intake().register_discovery(discovery));
    const std::string& account = discovery.account;
    for (bool caught_up = false; !caught_up;) {
      CLI_TRY(progress, store.intake().progress(account, discovery.stream));
      orvel_source::PullRequest request{discovery.stream, std::move(progress.checkpoint),
                                        std::move(progress.continuation), kPageLimit, false};
      CLI_TRY(page, finish(source->pull(std::move(request))));
      changes += page.changes.size();
      CLI_TRY(done, store.intake().ingest(account, discovery.stream, page));
      caught_up = done;
    }
    for (;;) {
      CLI_TRY(next, store.queries().next_op(account));
      if (!next) break;
      auto [op, bound] = std::move(*next);
      CLI_TRY(receipt, finish(source->apply(std::move(bound))));
      CLI_CHECK(store.queries().settle(account, op, receipt));
      ++ops_applied;
    }
    CLI_TRY(parts, store.intake().warm_parts(account, demo.epoch_ms - kWarmWindowMs));
    std::vector<std::pair<std::string, orvel_store::FetchedPart>> batch;
    std::size_t batch_bytes = 0;
    auto store_batch = [&]() -> orvel_core::Result<void, std::string> {
      CLI_TRY(kept, store.intake().cache_bodies(account, batch));
      bodies_cached += kept;
      batch.clear();
      batch_bytes = 0;
      return {};
    };
    // A failure keeps the bodies fetched before it, as the store had them
    // part by part.
    auto fail = [&](std::string why) -> orvel_core::Result<void, std::string> {
      (void)store_batch();
      return Err(std::move(why));
    };
    for (const auto& [entry, part] : parts) {
      BodyBytes bytes;
      auto written = finish(source->hydrate({entry, part, orvel_source::kPartBufferLimit}, bytes));
      if (!written) return fail(text(written.error()));
      if (written->written != bytes.size()) return fail("incomplete content receipt");
      const auto held = bytes.bytes();
      orvel_store::FetchedPart fetched{
          part, std::string(reinterpret_cast<const char*>(held.data()), held.size()),
          written->text ? std::optional<std::string>(*written->text) : std::nullopt};
      batch_bytes += fetched.original.size() + (fetched.readable ? fetched.readable->size() : 0);
      batch.emplace_back(entry, std::move(fetched));
      if (batch_bytes >= kBodyBatchBytes) CLI_CHECK(store_batch());
    }
    if (!batch.empty()) CLI_CHECK(store_batch());
    CLI_CHECK(store.record_sync_time(account, now_ms()));
  }
  CLI_TRY(waiting, store.searcher().search_backlog());
  while (waiting > 0) {
    CLI_TRY(left, store.searcher().index_batch(kIndexRows));
    waiting = static_cast<std::int64_t>(left);
  }
  out << "accounts=" << accounts << " changes=" << changes << " bodies_cached=" << bodies_cached
      << " ops_applied=" << ops_applied << '\n';
  return {};
}

orvel_core::Result<void, std::string> print_row(const orvel_store::query::Row& row,
                                                std::ostream& out) {
  auto when = words::utc_text(row.last_ms);
  if (!when) return Err(std::move(when).error());
  out << row.id << '\t' << row.a << '\t' << *when << '\t' << row.title << '\n';
  return {};
}

}  // namespace orvelctl
