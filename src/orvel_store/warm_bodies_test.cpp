// Bodies held warm: which conversations warming considers and in what
// order, the messages still to fetch, what a warm budget holds, and giving
// warm bodies up (trimming) or keeping them (pinning).

#include "orvel_store/warm_bodies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_testing/result.hpp"

namespace orvel_store {
namespace warm_bodies_test {

using namespace orvel_store::testing;
using Strings = std::vector<std::string>;

// Conversations of "acct": c1 (inbox, read, newest), c2 (inbox, unread),
// c3 (archive, starred), c4 (archive), each of two messages whose text
// part is not stored; m<c>a is newer than m<c>b and m2b is the one unread
// message of c2.
struct Fixture {
  TempDir tmp;
  Store s = make(tmp);

  static Store make(TempDir& tmp) {
    Store s = profile_with_account(tmp.path());
    EXPECT_TRUE(s.enable_projection(0));
    EXPECT_TRUE(s.schema_steps().init_google());
    struct Conv {
      std::string id;
      std::int64_t last;
      std::string box;
      bool unread;
      bool starred;
    };
    const std::vector<Conv> convs = {{"c1", 400, "acct:inbox", false, false},
                                     {"c2", 300, "acct:inbox", true, false},
                                     {"c3", 200, "acct:archive", false, true},
                                     {"c4", 100, "acct:archive", false, false}};
    std::vector<Change> changes;
    for (const auto& c : convs) {
      changes.push_back(conversation(c.id, c.id, c.last));
      for (std::string n : {"a", "b"}) {
        auto e = entry("m" + c.id.substr(1) + n, c.id, c.last - (n == "a" ? 0 : 10), {c.box});
        e.unread = c.unread && n == "b";
        e.starred = c.starred;
        changes.push_back(Change::Entry{std::move(e)});
      }
    }
    auto in = s.intake().ingest_target("acct", changes);
    EXPECT_TRUE(in) << (in ? "" : in.error().message());
    return s;
  }

  // Stores the message's text part and holds it warm for `thread`.
  void warm(const std::string& entry, const std::string& thread, std::int64_t bytes) {
    auto& c = s.connection();
    ORVEL_EXPECT_OK(c.execute("UPDATE parts SET original=X'41' WHERE a='acct' AND entry=?1", entry));
    ORVEL_EXPECT_OK(c.execute("INSERT INTO google_warm VALUES('acct',?1,?2,'1',?3)", entry, thread, bytes));
  }
  std::int64_t n(const std::string& sql) { return count(s.connection(), sql); }
};

TEST(WarmBodies, ConversationsComeByScopeThenUnreadThenNewest) {
  Fixture f;
  struct Case {
    const char* name;
    const char* scope;
    Strings want;
  };
  for (const auto& c : std::vector<Case>{
           {"the inbox, then starred mail", "@inboxes", {"c2", "c1", "c3"}},
           {"a folder first", "acct:archive", {"c3", "c4", "c2", "c1"}},
           {"a scope without conversations", "acct:drafts", {"c2", "c1", "c3"}},
       }) {
    SCOPED_TRACE(c.name);
    auto got = warm_threads(f.s, "acct", c.scope);
    ORVEL_ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(WarmBodies, MissingMessagesComeUnreadFirstThenNewest) {
  Fixture f;
  auto c2 = missing_google_bodies(f.s, "acct", "c2", 641);
  ORVEL_ASSERT_OK(c2);
  EXPECT_EQ(*c2, (Strings{"m2b", "m2a"}));
  auto one = missing_google_bodies(f.s, "acct", "c1", 1);
  ORVEL_ASSERT_OK(one);
  EXPECT_EQ(*one, (Strings{"m1a"}));

  f.warm("m1a", "c1", 10);
  f.warm("m1b", "c1", 10);
  auto none = next_google_body(f.s, "acct", "c1");
  ORVEL_ASSERT_OK(none);
  EXPECT_EQ(*none, std::nullopt);
  auto next = next_google_body(f.s, "acct", "c2");
  ORVEL_ASSERT_OK(next);
  EXPECT_EQ(*next, std::optional<std::string>("m2b"));
}

// One read over several conversations answers what a read per
// conversation answers, in the order asked.
TEST(WarmBodies, MissingMessagesOfSeveralConversationsInOneRead) {
  Fixture f;
  f.warm("m1a", "c1", 10);
  f.warm("m1b", "c1", 10);
  f.warm("m3a", "c3", 10);
  struct Case {
    const char* name;
    Strings conversations;
    std::uint64_t limit;
  };
  for (const auto& c : std::vector<Case>{
           {"every conversation", {"c2", "c1", "c3", "c4"}, 641},
           {"one message each", {"c4", "c2", "c3"}, 1},
           {"an unknown conversation", {"zz", "c2"}, 641},
           {"none", {}, 641},
       }) {
    SCOPED_TRACE(c.name);
    auto got = missing_google_bodies_in(f.s, "acct", c.conversations, c.limit);
    ORVEL_ASSERT_OK(got);
    std::vector<std::pair<std::string, Strings>> want;
    for (const auto& conversation : c.conversations) {
      auto one = missing_google_bodies(f.s, "acct", conversation, c.limit);
      ORVEL_ASSERT_OK(one);
      want.emplace_back(conversation, *one);
    }
    EXPECT_EQ(*got, want);
  }
  auto c1 = missing_google_bodies_in(f.s, "acct", {"c1", "c3"}, 641);
  ORVEL_ASSERT_OK(c1);
  EXPECT_EQ(*c1, (std::vector<std::pair<std::string, Strings>>{{"c1", {}}, {"c3", {"m3b"}}}));
}

TEST(WarmBodies, TrimmingGivesUpTheBodiesOfConversationsNoLongerChosen) {
  Fixture f;
  f.warm("m1a", "c1", 100);
  f.warm("m3a", "c3", 200);
  f.warm("m3b", "c3", 300);
  ORVEL_ASSERT_OK(f.s.reader_reads().defer_warm_size("acct", "m4a", "c4", 524288));
  ORVEL_ASSERT_OK(f.s.reader_reads().defer_warm_size("acct", "m1b", "c1", 1000));
  auto usage = warm_usage(f.s, "acct");
  ORVEL_ASSERT_OK(usage);
  EXPECT_EQ(*usage, (std::pair<std::uint64_t, std::uint64_t>{3, 600}));

  auto dropped = trim_google_warm(f.s, "acct", {"c1", "c2"});
  ORVEL_ASSERT_OK(dropped);
  EXPECT_EQ(*dropped, (Strings{"c3"}));
  // The trimmed bodies are to be fetched again; the kept ones stay.
  auto missing = missing_google_bodies(f.s, "acct", "c3", 641);
  ORVEL_ASSERT_OK(missing);
  EXPECT_EQ(missing->size(), 2u);
  // Each is back to the placeholder its warm row names.
  EXPECT_EQ(f.n("SELECT count(*) FROM parts WHERE a='acct' AND entry='m3a' AND id='1' AND "
                "mime='message/rfc822' AND filename IS NULL AND size=0 AND downloadable=1 AND "
                "original IS NULL AND readable IS NULL"),
            1);
  EXPECT_EQ(f.n("SELECT count(*) FROM parts WHERE a='acct' AND entry='m3a'"), 1);
  EXPECT_EQ(f.n("SELECT count(*) FROM parts WHERE a='acct' AND entry='m1a' AND original IS NOT NULL"), 1);
  EXPECT_EQ(f.n("SELECT count(*) FROM google_warm_skip WHERE thread='c4'"), 0);
  usage = warm_usage(f.s, "acct");
  ORVEL_ASSERT_OK(usage);
  EXPECT_EQ(*usage, (std::pair<std::uint64_t, std::uint64_t>{1, 100}));

  auto deferred = size_deferred(f.s, "acct", 1000);
  ORVEL_ASSERT_OK(deferred);
  EXPECT_EQ(*deferred, (std::set<std::string, std::less<>>{"m1b"}));
  deferred = size_deferred(f.s, "acct", 1001);
  ORVEL_ASSERT_OK(deferred);
  EXPECT_TRUE(deferred->empty());

  auto again = trim_google_warm(f.s, "acct", {"c1", "c2"});
  ORVEL_ASSERT_OK(again);
  EXPECT_TRUE(again->empty());
}

TEST(WarmBodies, UnreadCountsOrderConversationsOfOnePriority) {
  Fixture f;
  // The older inbox conversation has more unread messages.
  ORVEL_ASSERT_OK(f.s.connection().execute("UPDATE scope_slot SET u=1 WHERE a='acct' AND id='c1'"));
  ORVEL_ASSERT_OK(f.s.connection().execute("UPDATE scope_slot SET u=3 WHERE a='acct' AND id='c2'"));
  auto got = warm_threads(f.s, "acct", "@inboxes");
  ORVEL_ASSERT_OK(got);
  EXPECT_EQ(*got, (Strings{"c2", "c1", "c3"}));
  // Starred mail first when asked for, then the inbox; each conversation once.
  got = warm_threads(f.s, "acct", "@starred");
  ORVEL_ASSERT_OK(got);
  EXPECT_EQ(*got, (Strings{"c3", "c2", "c1"}));
}

TEST(WarmBodies, TrimmingWithoutAKeepListGivesUpEverything) {
  Fixture f;
  f.warm("m1a", "c1", 100);
  f.warm("m3a", "c3", 200);
  ORVEL_ASSERT_OK(f.s.reader_reads().defer_warm_size("acct", "m4a", "c4", 10));
  auto dropped = trim_google_warm(f.s, "acct", {});
  ORVEL_ASSERT_OK(dropped);
  EXPECT_EQ(*dropped, (Strings{"c1", "c3"}));  // c4 had a deferral only
  EXPECT_EQ(f.n("SELECT count(*) FROM google_warm"), 0);
  EXPECT_EQ(f.n("SELECT count(*) FROM google_warm_skip"), 0);
}

TEST(WarmBodies, TrimmingThatKeepsEverythingWritesNothing) {
  Fixture f;
  f.warm("m1a", "c1", 100);
  ORVEL_ASSERT_OK(f.s.reader_reads().defer_warm_size("acct", "m4a", "c4", 10));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto before, f.s.read_model().version());
  auto dropped = trim_google_warm(f.s, "acct", {"c1", "c4"});
  ORVEL_ASSERT_OK(dropped);
  EXPECT_TRUE(dropped->empty());
  ORVEL_ASSERT_OK_AND_ASSIGN(auto after, f.s.read_model().version());
  EXPECT_EQ(after, before);
  EXPECT_EQ(f.n("SELECT count(*) FROM google_warm"), 1);
  EXPECT_EQ(f.n("SELECT count(*) FROM google_warm_skip"), 1);
  // Dropping a deferral alone is a change: it is published, and names no conversation.
  dropped = trim_google_warm(f.s, "acct", {"c1"});
  ORVEL_ASSERT_OK(dropped);
  EXPECT_TRUE(dropped->empty());
  EXPECT_EQ(f.n("SELECT count(*) FROM google_warm_skip"), 0);
  ORVEL_ASSERT_OK_AND_ASSIGN(auto later, f.s.read_model().version());
  EXPECT_GT(later, after);
}

TEST(WarmBodies, ARepeatedDeferralKeepsTheLargerCapAndTheFirstConversation) {
  struct Case {
    std::uint64_t first;
    std::uint64_t second;
  };
  for (const auto& c : std::vector<Case>{{100, 50}, {50, 100}}) {
    SCOPED_TRACE(c.first);
    Fixture f;
    ORVEL_ASSERT_OK(f.s.reader_reads().defer_warm_size("acct", "m4a", "c4", c.first));
    ORVEL_ASSERT_OK(f.s.reader_reads().defer_warm_size("acct", "m4a", "c9", c.second));
    EXPECT_EQ(f.n("SELECT cap FROM google_warm_skip WHERE entry='m4a'"), 100);
    EXPECT_EQ(f.n("SELECT count(*) FROM google_warm_skip WHERE entry='m4a' AND thread='c4'"), 1);
  }
  Fixture f;
  ORVEL_ASSERT_OK(f.s.reader_reads().defer_warm_size("acct", "m4a", "c4", 5));
  ORVEL_ASSERT_OK(f.s.reader_reads().defer_warm_size("acct", "m3a", "c3", 500));
  auto all = size_deferred(f.s, "acct", 0);
  ORVEL_ASSERT_OK(all);
  EXPECT_EQ(*all, (std::set<std::string, std::less<>>{"m3a", "m4a"}));
}

TEST(WarmBodies, MissingMessagesOfOneDateComeByIdDescending) {
  Fixture f;
  ORVEL_ASSERT_OK(f.s.connection().execute("UPDATE entries SET date_ms=5,unread=0 WHERE a='acct' AND conversation='c4'"));
  auto got = missing_google_bodies(f.s, "acct", "c4", 10);
  ORVEL_ASSERT_OK(got);
  EXPECT_EQ(*got, (Strings{"m4b", "m4a"}));
  auto next = next_google_body(f.s, "acct", "c4");
  ORVEL_ASSERT_OK(next);
  EXPECT_EQ(*next, std::optional<std::string>("m4b"));
  auto together = missing_google_bodies_in(f.s, "acct", {"c4"}, 10);
  ORVEL_ASSERT_OK(together);
  EXPECT_EQ(together->front().second, (Strings{"m4b", "m4a"}));
  auto none = missing_google_bodies(f.s, "acct", "c4", 0);
  ORVEL_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST(WarmBodies, NegativeWarmBytesAreAConversionError) {
  Fixture f;
  f.warm("m1a", "c1", -5);
  EXPECT_FALSE(warm_usage(f.s, "acct"));
}

TEST(WarmBodies, PinningKeepsTheBodiesAsOrdinaryOnes) {
  Fixture f;
  f.warm("m1a", "c1", 100);
  f.warm("m1b", "c1", 100);
  auto pinned = pin_google_thread(f.s, "acct", "c1");
  ORVEL_ASSERT_OK(pinned);
  EXPECT_EQ(*pinned, 2u);
  EXPECT_EQ(f.n("SELECT count(*) FROM google_warm"), 0);
  EXPECT_EQ(f.n("SELECT count(*) FROM parts WHERE a='acct' AND entry LIKE 'm1%' AND original IS NOT NULL"), 2);
  // Nothing is given up for a pinned conversation.
  auto dropped = trim_google_warm(f.s, "acct", {});
  ORVEL_ASSERT_OK(dropped);
  EXPECT_TRUE(dropped->empty());
  pinned = pin_google_thread(f.s, "acct", "c1");
  ORVEL_ASSERT_OK(pinned);
  EXPECT_EQ(*pinned, 0u);
}

}  // namespace warm_bodies_test
}  // namespace orvel_store
