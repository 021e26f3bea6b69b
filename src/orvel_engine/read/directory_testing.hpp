#pragma once

// A test helper of the read side: a demonstration profile with its synthetic
// accounts taken in whole from their sources, optionally recorded as synced,
// and the read model on.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "orvel_store/intake/ingest.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/store.hpp"
#include "source_synthetic/synthetic.hpp"

namespace orvel_engine::read::testing {

template <class T>
orvel_core::Result<T, orvel_source::SourceError> run_pending(orvel_source::Pending<T> pending) {
  boost::asio::io_context ctx;
  auto done = boost::asio::co_spawn(ctx, std::move(pending), boost::asio::use_future);
  ctx.run();
  return done.get();
}

// Fills `store` (made with `demo`) from its first `most` accounts and, given
// `synced_ms`, records each synced then.
inline void fill_demo(orvel_store::Store& store, const orvel_store::Demo& demo,
                      std::optional<std::int64_t> synced_ms,
                      std::size_t most = std::numeric_limits<std::size_t>::max()) {
  using Step = orvel_store::Result<void> (orvel_store::schema::Steps::*)();
  for (Step step :
       {&orvel_store::schema::Steps::init_credentials, &orvel_store::schema::Steps::init_google,
        &orvel_store::schema::Steps::init_outbox, &orvel_store::schema::Steps::init_submissions,
        &orvel_store::schema::Steps::init_attachments, &orvel_store::schema::Steps::init_search,
        &orvel_store::schema::Steps::init_local_journal}) {
    auto r = (store.schema_steps().*step)();
    ASSERT_TRUE(r) << r.error().message();
  }
  auto sources = source_synthetic::accounts(demo);
  ASSERT_FALSE(sources.empty());
  if (sources.size() > most) sources.resize(most);
  for (auto& source : sources) {
    auto discovery = run_pending(source->discover());
    ASSERT_TRUE(discovery);
    ASSERT_TRUE(store.intake().register_discovery(*discovery));
    for (bool done = false; !done;) {
      auto progress = store.intake().progress(discovery->account, discovery->stream);
      ASSERT_TRUE(progress);
      auto page = run_pending(source->pull(orvel_source::PullRequest{
          discovery->stream, progress->checkpoint, progress->continuation, 64, false}));
      ASSERT_TRUE(page);
      auto ended = store.intake().ingest(discovery->account, discovery->stream, *page);
      ASSERT_TRUE(ended) << ended.error().message();
      done = *ended;
    }
    if (synced_ms) { ASSERT_TRUE(store.record_sync_time(discovery->account, *synced_ms)); }
  }
  auto on = store.enable_projection(demo.offset_s);
  ASSERT_TRUE(on) << on.error().message();
}

}  // namespace orvel_engine::read::testing
