#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "orvel_store/pages_testing.hpp"
#include "orvel_store/projection/read_model.hpp"

namespace orvel_store {
namespace segments_test {

using projection::Facet;
using testing::kNow;
using testing::kOneDay;
using testing::Mail;
using testing::Pages;
using Range = std::optional<std::pair<std::int64_t, std::int64_t>>;
using Facets = std::optional<std::vector<Facet>>;

constexpr std::int64_t kAll = std::numeric_limits<std::int64_t>::max();

std::vector<std::string> ids(const std::vector<std::pair<orvel_api::mail::Card, bool>>& page) {
  std::vector<std::string> out;
  for (const auto& [card, fresh] : page) out.push_back(card.id + (fresh ? "*" : ""));
  return out;
}

// Six inbox conversations: t0 newest ... t5 oldest, t1/t2 dated alike;
// t1 and t3 unread; t4 and t5 of the kind "Updates".
struct Six : Pages {
  Six() {
    // The kinds are the source's categories: mail of a synthetic account is not filed.
    run("UPDATE accounts SET kind='synthetic'");
    const std::int64_t dates[] = {kNow - 1000, kNow - 2000, kNow - 2000,
                                  kNow - 3000, kNow - 4000, kNow - 5000};
    for (int i = 0; i < 6; ++i) thread("t" + std::to_string(i), dates[i], i == 1 || i == 3);
    run("UPDATE conversations SET category='Updates' WHERE id IN ('t4','t5')");
    publish();
  }
  projection::ListScope scope(const std::string& name) {
    auto l = s.read_model().list_scope(name, kNow);
    EXPECT_TRUE(l);
    return *l;
  }
};

TEST(StoreSegments, PagesNewestFirstWithFilters) {
  Six p;
  const std::string inboxes = "@inboxes";
  const auto scope = p.scope(inboxes);
  struct Case {
    const char* name;
    Facets facets;
    Range range;
    std::int64_t offset, limit;
    bool unread_only;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"first page", std::nullopt, std::nullopt, 0, 3, false, {"t0", "t1*", "t2"}},
      {"second page", std::nullopt, std::nullopt, 3, 3, false, {"t3*", "t4", "t5"}},
      {"past the end", std::nullopt, std::nullopt, 6, 3, false, {}},
      {"unread only", std::nullopt, std::nullopt, 0, kAll, true, {"t1*", "t3*"}},
      {"date range", std::nullopt, Range{{kNow - 3000, kNow - 1000}}, 0, kAll, false,
       {"t1*", "t2", "t3*"}},
      {"one kind", Facets{{{"Updates", false, false, false}}}, std::nullopt, 0, kAll, false,
       {"t4", "t5"}},
      {"kinds and flags", Facets{{{"People", false, false, true}, {"Updates", false, false, false}}},
       std::nullopt, 0, kAll, false, {"t1*", "t3*", "t4", "t5"}},
      {"empty facets", Facets{std::vector<Facet>{}}, std::nullopt, 0, kAll, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = p.s.read_model().segment(scope, c.facets, c.range, c.offset, c.limit, c.unread_only);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(ids(*page), c.want);
    auto newer = p.s.read_model().segment_newer(scope, c.facets, c.range, kNow - 2000, c.unread_only);
    ASSERT_TRUE(newer) << newer.error().message();
    std::int64_t want = 0;
    if (c.offset == 0 && c.limit == kAll) {
      for (const auto& id : c.want) want += id == "t0" || id == "t1*" || id == "t2";
      EXPECT_EQ(*newer, want);  // dated exactly at the bound counts
    }
  }
  auto card = p.s.read_model().segment(scope, std::nullopt, std::nullopt, 0, 1, false);
  ASSERT_TRUE(card);
  EXPECT_EQ((*card)[0].first.subject, "title");
  EXPECT_EQ((*card)[0].first.date, kNow - 1000);
}

TEST(StoreSegments, FreshFlagKeepsWhatTheListShowed) {
  Six p;
  const std::string inboxes = "@inboxes";
  ASSERT_TRUE(p.s.read_model().reset_fresh(inboxes));
  p.run("UPDATE entries SET unread=0 WHERE conversation='t1'");
  p.publish();
  const auto scope = p.scope(inboxes);
  auto page = p.s.read_model().segment(scope, std::nullopt, std::nullopt, 0, kAll, false);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(ids(*page), (std::vector<std::string>{"t0", "t1*", "t2", "t3*", "t4", "t5"}));
  EXPECT_FALSE((*page)[1].first.unread);

  // Unread only reads the current flag; a facet reads the fresh one.
  auto unread = p.s.read_model().segment(scope, std::nullopt, std::nullopt, 0, kAll, true);
  ASSERT_TRUE(unread);
  EXPECT_EQ(ids(*unread), (std::vector<std::string>{"t3*"}));
  auto faceted = p.s.read_model().segment(scope, Facets{{{"People", false, false, true}}}, std::nullopt, 0,
                             kAll, false);
  ASSERT_TRUE(faceted);
  EXPECT_EQ(ids(*faceted), (std::vector<std::string>{"t1*", "t3*"}));

  auto live = scope;
  live.live_unread = true;
  auto own = p.s.read_model().segment(live, std::nullopt, std::nullopt, 0, kAll, false);
  ASSERT_TRUE(own);
  EXPECT_EQ(ids(*own), (std::vector<std::string>{"t0", "t1", "t2", "t3*", "t4", "t5"}));
  auto count = p.s.read_model().segment_newer(scope, Facets{{{"People", false, false, true}}}, std::nullopt,
                                 kNow - kOneDay, false);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2);
}

TEST(StoreSegments, PageWalksTheSlotIndex) {
  Six p;
  const std::string inboxes = "@inboxes";
  const auto scope = p.scope(inboxes);
  for (const Facets& facets :
       {Facets{}, Facets{{{"Updates", false, false, false}}},
        Facets{{{"Updates", false, false, false}, {"People", false, false, true}}}}) {
    auto seen = testing::statements_of(p.s, [&] {
      ASSERT_TRUE(p.s.read_model().segment(scope, facets, Range{{0, kNow}}, 0, 50, true));
      ASSERT_TRUE(p.s.read_model().segment_newer(scope, facets, std::nullopt, kNow - kOneDay, false));
    });
    ASSERT_FALSE(seen.empty());
    for (const auto& sql : seen)
      EXPECT_EQ(testing::full_scans(p.s, sql), std::vector<std::string>{});
  }
}

}  // namespace segments_test
}  // namespace orvel_store
