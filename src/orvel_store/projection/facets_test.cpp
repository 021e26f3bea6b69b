#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "orvel_api/list.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/pages_testing.hpp"
#include "orvel_store/projection/projection.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_store {
namespace facets_test {

using orvel_api::list::Key;
using testing::kNow;
using testing::kOneDay;

// a (newest, unread), b and c in the inbox, old outside the window.
struct Inbox : testing::Pages {
  Inbox() {
    // The kinds are the source's categories: mail of a synthetic account is not filed.
    run("UPDATE accounts SET kind='synthetic'");
    thread("a", kNow - 1000, true);
    thread("b", kNow - 2 * kOneDay);
    thread("c", kNow - 3 * kOneDay);
    thread("old", kNow - 40 * kOneDay);
    run("UPDATE conversations SET category='Updates' WHERE id IN ('b','old')");
    publish();
  }
  projection::ListScope scope(bool live = false) {
    auto s = this->s.read_model().list_scope("@inboxes", kNow);
    EXPECT_TRUE(s) << s.error().message();
    s->live_unread = live;
    return *s;
  }
};

// One line per triple: account id kind team invite shown-unread current-unread.
std::vector<std::string> lines(const std::vector<std::tuple<Key, projection::Facet, bool>>& got) {
  std::vector<std::string> out;
  for (const auto& [key, facet, u] : got)
    out.push_back(key.account + " " + key.id + " " + facet.kind + " " + std::to_string(facet.team) +
                  std::to_string(facet.invite) + " " + std::to_string(facet.unread) + " " + std::to_string(u));
  return out;
}

TEST(StoreInboxFacets, FacetsInListOrder) {
  struct Case {
    std::string name;
    std::vector<Key> keys;
    bool read_after_fresh;  // "a" is read after the fresh set was taken
    bool live;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no keys", {}, false, false, {}},
      {"list order, not key order", {{"acct", "c"}, {"acct", "a"}, {"acct", "b"}}, false, false,
       {"acct a People 00 1 1", "acct b Updates 00 0 0", "acct c People 00 0 0"}},
      {"a key twice comes back twice", {{"acct", "c"}, {"acct", "c"}}, false, false,
       {"acct c People 00 0 0", "acct c People 00 0 0"}},
      {"outside the window or unknown", {{"acct", "old"}, {"acct", "none"}, {"other", "a"}}, false, false, {}},
      {"read after the fresh set was taken", {{"acct", "a"}}, true, false, {"acct a People 00 1 0"}},
      {"read, with live flags", {{"acct", "a"}}, true, true, {"acct a People 00 0 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inbox p;
    if (c.read_after_fresh) {
      ASSERT_TRUE(p.s.read_model().reset_fresh("@inboxes"));
      p.run("UPDATE entries SET unread=0 WHERE conversation='a'");
      p.publish();
    }
    auto got = p.s.read_model().inbox_facets(p.scope(c.live), c.keys);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(lines(*got), c.want);
  }
}

TEST(StoreGroupKeys, KindByKindNewestFirst) {
  Inbox p;
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    std::set<std::string> kinds;
    Pairs want;
  };
  const std::vector<Case> cases = {
      {"no kinds", {}, {}},
      {"one kind, inside the window", {"Updates"}, {{"acct", "b"}}},
      {"the kind that sorts first comes first", {"Updates", "People"},
       {{"acct", "a"}, {"acct", "c"}, {"acct", "b"}}},
      {"a kind without conversations", {"Social"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto scope = p.scope();
    Pairs got;
    auto seen = testing::statements_of(p.s, [&] {
      auto r = p.s.read_model().group_keys(scope, c.kinds);
      ASSERT_TRUE(r) << r.error().message();
      got = *r;
    });
    EXPECT_EQ(got, c.want);
    if (c.kinds.empty()) { EXPECT_TRUE(seen.empty()); }
  }
  // Without a window the archive holds every kind's old mail too.
  auto live = p.s.read_model().list_scope("@live", kNow);
  ASSERT_TRUE(live);
  auto all = p.s.read_model().group_keys(*live, {"Updates"});
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (Pairs{{"acct", "b"}, {"acct", "old"}}));
}

TEST(StoreAccountInbox, TheInboxBoxOrNone) {
  testing::Pages p;
  p.run("INSERT INTO accounts VALUES('bare','Bare','imap','Me','bare@example.com',0.5,'folders',1);"
        "INSERT INTO collections VALUES('bare','bare:sent','Sent','sent')");
  struct Case {
    std::string account;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{{"acct", "acct:inbox"}, {"bare", std::nullopt}, {"unknown", std::nullopt}}) {
    SCOPED_TRACE(c.account);
    auto got = p.s.write_back().account_inbox(c.account);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace facets_test
}  // namespace orvel_store
