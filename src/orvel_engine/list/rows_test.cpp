#include "orvel_engine/list/rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_engine/list/list_testing.hpp"

namespace orvel_engine::list {
namespace rows_test {

using orvel_api::list::Row;
using testing::ListProfile;

TEST(ListRows, HeadingsAreKeyedByTextOrBucketEnd) {
  EXPECT_EQ(heading("Stacks"), Row(Row::Heading{"h:Stacks", "Stacks", 0}));
  EXPECT_EQ(heading(""), Row(Row::Heading{"h:", "", 0}));
  EXPECT_EQ(day_heading(Bucket{"Today", 100, 1764979200000, 9}, 4),
            Row(Row::Heading{"h:1764979200000", "Today", 4}));
  EXPECT_EQ(day_heading(Bucket{"November 1969", -200, -100, 1}, 1),
            Row(Row::Heading{"h:-100", "November 1969", 1}));
}

Group group_of(ListProfile& p, const orvel_store::projection::ListScope& scope,
               std::string_view id) {
  orvel_api::list::ViewQuery q;
  q.preset = orvel_core::views::PresetId::Column;
  auto g = groups(p.store(), q, scope);
  EXPECT_TRUE(g) << g.error().message();
  if (g)
    for (auto& group : g->groups)
      if (group.spec->id.view() == id) return group;
  ADD_FAILURE() << "no group " << id;
  return {};
}

TEST(ListStack, SixNewestSendersOrTheStacksDistinctAuthors) {
  struct Case {
    const char* name;
    std::vector<std::string> authors;  // newest first, one conversation each
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"six different senders", {"F", "E", "D", "C", "B", "A"}, {"F", "E", "D", "C", "B", "A"}},
      {"two senders in the newest six, more conversations",
       {"B", "A", "B", "A", "B", "A", "C", "D", "E", "F", "G"},
       {"B", "A", "C", "D", "E", "F"}},
      {"few senders and nothing more", {"B", "A", "B"}, {"B", "A"}},
      {"a quoted name is shown clean", {"\"Shop\"", "Shop"}, {"Shop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListProfile p;
    const std::int64_t newest = p.today + 100000;
    for (std::size_t i = 0; i < c.authors.size(); ++i)
      p.add("r" + std::to_string(i), newest - static_cast<std::int64_t>(i) * 1000, "Receipts",
            c.authors[i], i == 0);
    p.publish();
    auto scope = p.scope();
    const Group g = group_of(p, scope, "receipts");
    auto s = stack(p.store(), scope, g, true);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->senders, c.want);
    EXPECT_EQ(s->id.view(), "receipts");
    EXPECT_EQ(s->name.view(), "Receipts");
    EXPECT_EQ(s->count, (orvel_api::mail::Count{c.authors.size(), 1}));
    EXPECT_EQ(s->newest, newest);
    EXPECT_TRUE(s->archivable);
  }
}

TEST(ListStack, RefusesAGroupWithoutFacetsAndTalliesWithoutConversations) {
  ListProfile p;
  auto scope = p.scope();
  const Group empty = group_of(p, scope, "receipts");
  auto none = stack(p.store(), scope, empty, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), Fault(Fault::Invalid{}));

  Group promised = empty;
  promised.facets.insert(Facet{"Receipts", false, false, false});
  promised.count = {1, 0};
  auto stale = stack(p.store(), scope, promised, false);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), Fault(Fault::Stale{}));
}

TEST(ListOwners, AddressesTrimmedAndLowerCasedPerAccount) {
  ListProfile p;
  p.p.run("INSERT INTO accounts VALUES('bare','Bare','imap','Me',NULL,0,'folders',1);"
          "INSERT INTO accounts VALUES('mixed','Mixed','imap','Me',' Me@Example.ORG ',0,"
          "'folders',1)");
  std::vector<orvel_api::mail::AccountInfo> accounts(3);
  accounts[0].id = "acct";
  accounts[0].address = "  ME@example.com";
  accounts[1].id = "bare";
  accounts[2].id = "mixed";
  auto o = owners(p.store(), accounts);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(*o, (Owners{{"acct", {"me@example.com"}},
                        {"bare", {}},
                        {"mixed", {"me@example.org"}}}));

  accounts.push_back({});
  accounts.back().id = "gone";
  EXPECT_FALSE(owners(p.store(), accounts));
}

}  // namespace rows_test
}  // namespace orvel_engine::list
