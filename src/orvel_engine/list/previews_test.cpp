#include "orvel_engine/list/previews.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_engine/list/list_testing.hpp"
#include "orvel_store/projection/read_model.hpp"

namespace orvel_engine::list {
namespace previews_test {

using orvel_api::fault::Fault;
using orvel_api::list::Key;
using orvel_api::list::Target;
using orvel_api::list::ViewQuery;
using orvel_core::mailbox::MailScope;
using orvel_core::views::PresetId;
using orvel_store::testing::kNow;

// The archive has no window, so the current clock sees all of it.
ViewQuery archive_view(PresetId preset = PresetId::Column) {
  ViewQuery q;
  q.route.scope = MailScope::Mailbox{"acct:archive"};
  q.preset = preset;
  q.limit = 50;
  return q;
}

struct Profile : testing::ListProfile {
  Profile() {
    p.run("BEGIN");
    for (int i = 0; i < 14; ++i)
      add("r" + std::to_string(i), kNow - 1000 * (i + 1), "Receipts", "Shop", i % 2 == 0, i % 3 == 0);
    add("n1", kNow - 500, "Newsletters", "Paper");
    add("p1", kNow - 100, "People", "Ann");
    p.run("COMMIT");
    publish();
  }
  std::uint64_t revision() {
    auto r = store().read_model().version();
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : 0;
  }
};

std::vector<std::string> ids(const std::vector<orvel_api::list::Summary>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.key.id);
  return out;
}

TEST(ListPreviews, NewestOfAStackWithItsTotal) {
  Profile p;
  struct Case {
    std::uint64_t limit;
    std::size_t shown;
  };
  for (const Case& c : std::vector<Case>{{0, 0}, {3, 3}, {12, 12}, {50, 12}}) {
    SCOPED_TRACE(c.limit);
    auto got = preview(p.store(), archive_view(), "receipts", c.limit, p.revision(), false);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->total, 14u);
    ASSERT_EQ(got->members.size(), c.shown);
    if (c.shown > 0) {
      EXPECT_EQ(got->members[0].key.id, "r0");  // newest first
    }
  }
  auto news = preview(p.store(), archive_view(), "newsletters", 5, p.revision(), false);
  ASSERT_TRUE(news) << news.error().message();
  EXPECT_EQ(ids(news->members), std::vector<std::string>{"n1"});
  EXPECT_EQ(news->total, 1u);
}

TEST(ListPreviews, Refusals) {
  Profile p;
  auto moved = archive_view();
  moved.at_revision = p.revision() + 1;
  struct Case {
    std::string name;
    ViewQuery view;
    std::string stack;
    Fault fault;
  };
  const std::vector<Case> cases = {
      {"another revision", moved, "receipts", Fault(Fault::Stale{})},
      {"an unstacked section", archive_view(), "attention", Fault(Fault::Invalid{})},
      {"no such section", archive_view(), "nothing", Fault(Fault::Invalid{})},
      {"a preset without sections", archive_view(PresetId::List), "receipts", Fault(Fault::Invalid{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = preview(p.store(), c.view, c.stack, 5, p.revision(), false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.fault);
    if (c.name == "another revision") continue;
    auto keys = targets(p.store(), Target(Target::Stack{orvel_domain::statics::keep(c.stack)}), c.view,
                        orvel_core::time::LocalClock::fixed(kNow, 0));
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error(), c.fault);
  }
}

TEST(ListTargets, ThreadAndStack) {
  Profile p;
  const auto clock = orvel_core::time::LocalClock::fixed(kNow, 0);
  // A thread is its own key, even one the scope does not hold.
  auto one = targets(p.store(), Target(Target::Thread{Key("other", "x")}), archive_view(), clock);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(*one, std::vector<Key>{Key("other", "x")});
  // A stack is every conversation of its kind, whatever its flags.
  auto stack = targets(p.store(), Target(Target::Stack{orvel_domain::statics::keep("receipts")}), archive_view(),
                       clock);
  ASSERT_TRUE(stack) << stack.error().message();
  ASSERT_EQ(stack->size(), 14u);
  for (const auto& k : *stack) {
    EXPECT_EQ(k.account, "acct");
    EXPECT_EQ(k.id[0], 'r');
  }
}

}  // namespace previews_test
}  // namespace orvel_engine::list
