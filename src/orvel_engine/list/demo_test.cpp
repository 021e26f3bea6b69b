// The list builders on a demonstration profile filled from the synthetic
// source: what the sections, buckets and stacks count agrees with what the
// store lists.

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "orvel_engine/list/buckets.hpp"
#include "orvel_engine/list/groups.hpp"
#include "orvel_engine/list/rows.hpp"
#include "orvel_engine/read/directory_testing.hpp"
#include "orvel_store/intake/ingest.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/store.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "source_synthetic/synthetic.hpp"

namespace orvel_engine::list {
namespace demo_test {

using orvel_core::views::PresetId;

constexpr std::int64_t kEpoch = 1'764'000'000'000;
constexpr std::int32_t kOffset = 3600;

std::uint64_t listed(orvel_store::Store& store, const orvel_store::projection::ListScope& scope,
                     const std::optional<std::vector<Facet>>& filter,
                     std::optional<std::pair<std::int64_t, std::int64_t>> window = std::nullopt) {
  auto cards = store.read_model().segment(scope, filter, window, 0, -1, false);
  EXPECT_TRUE(cards) << cards.error().message();
  return cards ? cards->size() : 0;
}

TEST(ListOnDemoProfile, SectionsBucketsAndStacksAgreeWithTheListing) {
  orvel_testing::TempDir tmp;
  const orvel_store::Demo demo{20261125, kEpoch, kOffset, 1};
  auto created = orvel_store::Store::create(tmp.path(), demo, false);
  ASSERT_TRUE(created) << created.error().message();
  orvel_store::Store& store = *created;
  read::testing::fill_demo(store, demo, std::nullopt);
  if (HasFatalFailure()) return;

  for (std::string_view name : {"@inboxes", "@starred"}) {
    SCOPED_TRACE(name);
    auto scope = store.read_model().list_scope(name, kEpoch);
    ASSERT_TRUE(scope);
    for (PresetId preset : {PresetId::Column, PresetId::Runway, PresetId::Editorial,
                            PresetId::Shelf, PresetId::Splits}) {
      SCOPED_TRACE(preset.spec().name.view());
      orvel_api::list::ViewQuery q;
      q.preset = preset;
      auto g = groups(store, q, *scope);
      ASSERT_TRUE(g) << g.error().message();
      if (name == "@inboxes") {
        EXPECT_GT(g->total.total, 0u);
      }
      EXPECT_EQ(listed(store, *scope, std::nullopt), g->total.total);
      std::uint64_t in_sections = 0;
      for (const auto& group : g->groups) {
        SCOPED_TRACE(group.spec->id.view());
        in_sections += group.count.total;
        const auto f = filter(group.facets, g->facets);
        EXPECT_EQ(listed(store, *scope, f), group.count.total);
        // A clock in the tallies' zone and one five hours west of UTC: the
        // buckets hold the section's conversations once each, and each bucket
        // exactly those the store lists in its span.
        for (std::int32_t offset : {kOffset, -18000}) {
          SCOPED_TRACE(offset);
          const auto clock = orvel_core::time::LocalClock::fixed(kEpoch, offset);
          auto b = buckets(store, *scope, f, clock, group.days);
          ASSERT_TRUE(b) << b.error().message();
          std::uint64_t sum = 0;
          for (const auto& bucket : *b) {
            sum += bucket.count;
            EXPECT_EQ(listed(store, *scope, f, std::pair{bucket.start, bucket.end}), bucket.count)
                << bucket.label;
          }
          EXPECT_EQ(sum, group.count.total);
        }
        if (group.spec->stack && !group.facets.empty()) {
          auto s = stack(store, *scope, group, false);
          ASSERT_TRUE(s) << s.error().message();
          EXPECT_FALSE(s->senders.empty());
          EXPECT_LE(s->senders.size(), 6u);
          EXPECT_EQ(s->count, group.count);
        }
      }
      // Column, Editorial and Shelf take every kind into some section; the
      // other presets end in a catch-all section.
      EXPECT_EQ(in_sections, g->total.total);
    }
  }

  auto accounts = store.reader_reads().shown_accounts();
  ASSERT_TRUE(accounts);
  ASSERT_FALSE(accounts->empty());
  auto o = owners(store, *accounts);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->size(), accounts->size());
  for (const auto& account : *accounts)
    if (account.address) {
      EXPECT_EQ(o->at(account.id).count(*account.address), 1u) << account.id;
    }
}

}  // namespace demo_test
}  // namespace orvel_engine::list
