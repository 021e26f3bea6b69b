// Split inboxes on a demonstration profile filled from the synthetic source:
// counts, memberships, pages and their cursors, and the keys of one split.

#include "orvel_engine/list/splits.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvel_api/answer/answer.hpp"
#include "orvel_engine/list/list_testing.hpp"
#include "orvel_engine/read/directory_testing.hpp"
#include "orvel_store/store.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_engine::list::splits {
namespace splits_test {

using orvel_api::answer::Answer;
using orvel_api::list::Key;
using orvel_api::list::SavedSplit;
using orvel_api::list::SplitRead;

constexpr std::int64_t kEpoch = 1'764'000'000'000;
constexpr std::uint64_t kRevision = 7;

struct Demo {
  orvel_testing::TempDir tmp;
  std::optional<orvel_store::Store> store;
  orvel_core::time::LocalClock clock = orvel_core::time::LocalClock::fixed(kEpoch, 3600);

  void SetUp() {
    const orvel_store::Demo demo{20261125, kEpoch, 3600, 1};
    auto created = orvel_store::Store::create(tmp.path(), demo, false);
    ASSERT_TRUE(created) << created.error().message();
    store.emplace(std::move(*created));
    read::testing::fill_demo(*store, demo, std::nullopt);
  }

  orvel_core::Result<Answer, Fault> ask(const std::vector<SavedSplit>& saved, SplitRead read,
                                        std::string_view mailbox = "@inboxes", std::uint64_t revision = kRevision,
                                        std::uint64_t state = 0) {
    return inspect(*store, mailbox, saved, read, clock, revision, state, false);
  }

  std::vector<orvel_api::list::SplitCount> counts(const std::vector<SavedSplit>& saved) {
    auto a = ask(saved, SplitRead::Counts{});
    EXPECT_TRUE(a) << (a ? "" : a.error().message());
    if (!a) return {};
    return std::get<Answer::SplitCounts>(a->v).value;
  }

  Answer::SplitPage page(const std::vector<SavedSplit>& saved, SplitRead::Page p) {
    auto a = ask(saved, std::move(p));
    EXPECT_TRUE(a) << (a ? "" : a.error().message());
    if (!a) return {};
    return std::get<Answer::SplitPage>(a->v);
  }

  // Every row of a split, walking its pages of `limit`.
  std::vector<Key> walk(const std::vector<SavedSplit>& saved, SplitRead::Page p) {
    std::vector<Key> out;
    for (int guard = 0; guard < 1000; ++guard) {
      auto got = page(saved, p);
      EXPECT_LE(got.rows.size(), std::max<std::uint64_t>(p.limit, 1));
      EXPECT_EQ(got.members.size(), got.rows.size());
      for (const auto& r : got.rows) out.push_back(r.key);
      if (!got.next) break;
      p.after = got.next;
    }
    return out;
  }
};

bool is_invalid(const orvel_core::Result<Answer, Fault>& a) {
  return !a && std::holds_alternative<Fault::Invalid>(a.error().v);
}
bool is_stale(const orvel_core::Result<Answer, Fault>& a) {
  return !a && std::holds_alternative<Fault::Stale>(a.error().v);
}

std::set<std::pair<std::string, std::string>> as_set(const std::vector<Key>& keys) {
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& k : keys) out.emplace(k.account, k.id);
  return out;
}

const SavedSplit kUnread{"u", "Unread", "is:unread"};

TEST(SplitInboxes, CountsListBuiltInSectionsThenSavedSplits) {
  Demo d;
  d.SetUp();
  if (::testing::Test::HasFatalFailure()) return;
  auto plain = d.counts({});
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0].id, "important");
  EXPECT_EQ(plain[1].id, "feed");
  EXPECT_EQ(plain[2].id, "other");
  std::uint64_t total = 0, unread = 0;
  for (const auto& c : plain) {
    SCOPED_TRACE(c.id);
    total += c.total;
    unread += c.unread;
    EXPECT_FALSE(c.more);
    // A built-in split counts exactly the keys its message scope gives.
    auto keys = message_scope(*d.store, "@inboxes", c.id, {}, d.clock);
    ASSERT_TRUE(keys) << keys.error().message();
    EXPECT_EQ(keys->size(), c.total);
  }
  EXPECT_GT(total, 0u);
  EXPECT_GT(unread, 0u);

  const std::string longest(1100, 'x');
  auto with = d.counts({kUnread, {"e", "Empty", ""}, {"l", "Long", longest}});
  ASSERT_EQ(with.size(), 6u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(with[i], plain[i]);
  EXPECT_EQ(with[3].id, "u");
  EXPECT_EQ(with[3].name, "Unread");
  EXPECT_EQ(with[3].total, unread);
  EXPECT_EQ(with[3].unread, unread);
  // Queries that make no search text match nothing rather than fail.
  for (std::size_t i : {4u, 5u}) {
    EXPECT_EQ(with[i].total, 0u);
    EXPECT_EQ(with[i].unread, 0u);
  }
}

TEST(SplitInboxes, RequestLimitsAndScopes) {
  Demo d;
  d.SetUp();
  if (::testing::Test::HasFatalFailure()) return;
  std::vector<SavedSplit> many(256, SavedSplit{"e", "Empty", ""});
  EXPECT_TRUE(d.ask(many, SplitRead::Counts{}));
  many.push_back(many.back());
  EXPECT_TRUE(is_invalid(d.ask(many, SplitRead::Counts{})));
  // A scope without an inbox has no splits.
  EXPECT_TRUE(is_invalid(d.ask({}, SplitRead::Counts{}, "@starred")));
  auto unknown = message_scope(*d.store, "@inboxes", "nope", {kUnread}, d.clock);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(std::holds_alternative<Fault::Invalid>(unknown.error().v));
  EXPECT_FALSE(message_scope(*d.store, "@starred", "other", {}, d.clock));

  struct Case {
    const char* name;
    SplitRead::Page page;
  };
  const std::vector<Case> refused = {
      {"unknown split", {"nope", "", false, 5, std::nullopt}},
      {"text over 1024 bytes", {"other", std::string(1025, 'a'), false, 5, std::nullopt}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(is_invalid(d.ask({kUnread}, c.page)));
  }
}

TEST(SplitInboxes, MembersNameBuiltInAndSavedSplits) {
  Demo d;
  d.SetUp();
  if (::testing::Test::HasFatalFailure()) return;
  std::vector<Key> keys;
  std::map<std::pair<std::string, std::string>, std::string> split_of;
  for (std::string id : {"important", "feed", "other"}) {
    auto got = message_scope(*d.store, "@inboxes", id, {}, d.clock);
    ASSERT_TRUE(got);
    for (auto& k : *got) {
      split_of[{k.account, k.id}] = id;
      keys.push_back(k);
    }
  }
  auto unread = message_scope(*d.store, "@inboxes", "u", {kUnread}, d.clock);
  ASSERT_TRUE(unread);
  const auto unread_set = as_set(*unread);
  keys.push_back(Key("nobody", "missing"));  // no facet in the inbox: left out
  auto a = d.ask({kUnread}, SplitRead::Members{keys});
  ASSERT_TRUE(a) << a.error().message();
  const auto& members = std::get<Answer::SplitMembers>(a->v).value;
  ASSERT_EQ(members.size(), keys.size() - 1);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& m = members[i];
    SCOPED_TRACE(m.key.id);
    if (i) { EXPECT_LT(std::pair(members[i - 1].key.account, members[i - 1].key.id), std::pair(m.key.account, m.key.id)); }
    EXPECT_EQ(m.split, (split_of[{m.key.account, m.key.id}]));
    const bool in_unread = unread_set.contains({m.key.account, m.key.id});
    EXPECT_EQ(m.saved, in_unread ? std::vector<std::string>{"u"} : std::vector<std::string>{});
  }
}

TEST(SplitInboxes, PagesWalkEverySplit) {
  Demo d;
  d.SetUp();
  if (::testing::Test::HasFatalFailure()) return;
  const std::vector<SavedSplit> saved = {kUnread};
  for (std::string id : {"important", "feed", "other", "u"}) {
    SCOPED_TRACE(id);
    auto expected = message_scope(*d.store, "@inboxes", id, saved, d.clock);
    ASSERT_TRUE(expected);
    for (std::uint64_t limit : {1u, 3u, 200u}) {
      SCOPED_TRACE(limit);
      auto keys = d.walk(saved, {id, "", false, limit, std::nullopt});
      EXPECT_EQ(keys.size(), expected->size());
      EXPECT_EQ(as_set(keys), as_set(*expected));
    }
    auto first = d.page(saved, {id, "", false, 1000, std::nullopt});
    EXPECT_EQ(first.total, expected->size());
    EXPECT_LE(first.rows.size(), 200u);
    for (const auto& m : first.members) {
      if (id != "u") { EXPECT_EQ(m.split, id); }
    }
  }
  // A page size of 0 reads as one.
  EXPECT_EQ(d.page(saved, {"u", "", false, 0, std::nullopt}).rows.size(), 1u);
}

TEST(SplitInboxes, TextAndUnreadNarrowABuiltInPage) {
  Demo d;
  d.SetUp();
  if (::testing::Test::HasFatalFailure()) return;
  std::size_t narrowed_rows = 0;
  for (std::string id : {"important", "feed", "other"}) {
    SCOPED_TRACE(id);
    auto all = message_scope(*d.store, "@inboxes", id, {}, d.clock);
    ASSERT_TRUE(all);
    const auto in_split = as_set(*all);
    auto got = d.page({}, {id, "is:unread", true, 200, std::nullopt});
    EXPECT_FALSE(got.more);
    EXPECT_EQ(got.total, got.rows.size());
    for (const auto& r : got.rows) {
      EXPECT_TRUE(r.facts.unread) << r.key.id;
      EXPECT_TRUE(in_split.contains({r.key.account, r.key.id})) << r.key.id;
    }
    // The flat page's unread conversations are the same ones.
    auto flat = d.walk({}, {id, "", true, 50, std::nullopt});
    std::vector<Key> narrowed;
    for (const auto& r : got.rows) narrowed.push_back(r.key);
    EXPECT_EQ(as_set(narrowed), as_set(flat));
    narrowed_rows += narrowed.size();
  }
  EXPECT_GT(narrowed_rows, 0u);
}

TEST(SplitInboxes, CursorsBelongToOneRequest) {
  Demo d;
  d.SetUp();
  if (::testing::Test::HasFatalFailure()) return;
  const std::vector<SavedSplit> saved = {kUnread};
  auto first = d.page(saved, {"u", "", false, 1, std::nullopt});
  ASSERT_TRUE(first.next);
  ASSERT_GT(first.total, 1u);
  const std::string& next = *first.next;
  const std::string prefix = next.substr(0, next.rfind(':') + 1);
  EXPECT_TRUE(prefix.starts_with("page:7:"));

  struct Case {
    const char* name;
    std::vector<SavedSplit> saved;
    std::string after;
    std::uint64_t revision;
    std::uint64_t state;
    bool stale;
    std::size_t rows;
  };
  const std::vector<Case> cases = {
      {"the same request", saved, next, kRevision, 0, false, 1},
      {"a plus sign", saved, prefix + "+1", kRevision, 0, false, 1},
      {"at the end", saved, prefix + std::to_string(first.total), kRevision, 0, false, 0},
      {"beyond the end", saved, prefix + std::to_string(first.total + 1), kRevision, 0, true, 0},
      {"a bad number", saved, prefix + "1x", kRevision, 0, true, 0},
      {"no number", saved, prefix, kRevision, 0, true, 0},
      {"another saved split added", {kUnread, {"e", "Empty", ""}}, next, kRevision, 0, true, 0},
      {"another revision", saved, next, kRevision + 1, 0, true, 0},
      {"another state", saved, next, kRevision, 1, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = d.ask(c.saved, SplitRead::Page{"u", "", false, 1, c.after}, "@inboxes", c.revision, c.state);
    if (c.stale) {
      EXPECT_TRUE(is_stale(a));
      continue;
    }
    ASSERT_TRUE(a) << a.error().message();
    const auto& p = std::get<Answer::SplitPage>(a->v);
    EXPECT_EQ(p.rows.size(), c.rows);
    if (c.rows == 0) { EXPECT_FALSE(p.next); }
  }
}

TEST(SplitInboxes, ABuiltInSplitWithoutTextIsItsListTabEvenWhenASavedSplitTakesItsId) {
  Demo d;
  d.SetUp();
  if (::testing::Test::HasFatalFailure()) return;
  auto builtin = message_scope(*d.store, "@inboxes", "important", {}, d.clock);
  ASSERT_TRUE(builtin) << builtin.error().message();
  ASSERT_FALSE(builtin->empty());
  const std::vector<SavedSplit> same_id = {{"important", "Nobody", "from:nobody@nowhere.example"}};
  auto got = d.page(same_id, {"important", "", false, 200, std::nullopt});
  EXPECT_EQ(got.total, builtin->size());
  std::vector<Key> keys;
  for (const auto& r : got.rows) keys.push_back(r.key);
  EXPECT_EQ(as_set(keys), as_set(*builtin));
}

// More inbox conversations than a search keeps: every one of them is in its split.
TEST(SplitInboxes, ABuiltInSplitHoldsItsWholeInbox) {
  constexpr int kMany = 1100;
  list::testing::ListProfile lp;
  const std::string now = std::to_string(orvel_store::testing::kNow);
  lp.p.run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(kMany) +
           ") INSERT INTO conversations SELECT 'acct','c'||i,'t'," + now + "-i*1000,'People',0 FROM n;"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(kMany) +
           ") INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
           "SELECT 'acct','c'||i||'.1','c'||i,'Ann','ann@example.com'," + now + "-i*1000,'',i%2,0 FROM n;"
           "INSERT INTO memberships SELECT 'acct',id,'acct:inbox' FROM entries;");
  lp.publish();
  if (::testing::Test::HasFatalFailure()) return;
  const auto clock = orvel_core::time::LocalClock::fixed(orvel_store::testing::kNow, 0);

  auto keys = message_scope(lp.store(), "@inboxes", "important", {}, clock);
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(keys->size(), static_cast<std::size_t>(kMany));

  struct Case {
    const char* name;
    std::string text;
    bool unread_only;
    std::uint64_t total;
  };
  const std::vector<Case> cases = {
      {"no text", "", false, kMany},
      {"a text every one matches", "ann", false, kMany},
      {"an unread filter", "is:unread", false, kMany / 2},
      {"a text and unread only", "ann", true, kMany / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = inspect(lp.store(), "@inboxes", {}, SplitRead::Page{"important", c.text, c.unread_only, 200, std::nullopt},
                     clock, kRevision, 0, false);
    ASSERT_TRUE(a) << a.error().message();
    const auto& p = std::get<Answer::SplitPage>(a->v);
    EXPECT_EQ(p.total, c.total);
    EXPECT_EQ(p.rows.size(), 200u);
    EXPECT_FALSE(p.more);
  }
}

}  // namespace splits_test
}  // namespace orvel_engine::list::splits
