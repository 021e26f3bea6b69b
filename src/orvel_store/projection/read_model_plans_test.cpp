// The statements behind a list page, its counts, its day bins and its facet
// and group lookups, taken as the store prepares them on a profile of
// 100,000 conversations, look rows up by a key: no plan line walks a whole
// mailbox or read model table. The profile also checks that the read model
// of that size is consistent.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvel_core/time.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/pages_testing.hpp"
#include "orvel_store/projection/projection_testing.hpp"
#include "orvel_store/projection/projection.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/queries/queries.hpp"
#include "orvel_store/scale_testing.hpp"
#include "orvel_store/projection/tallies.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_store {
namespace read_model_plans_test {

constexpr int kConversations = 100000;
constexpr std::int64_t kNow = scale::kNewest + 3600000;

// The tables that grow with the mailbox. A plan may walk the small ones (the
// accounts, the mailboxes, the one-row state tables) and the sets a statement
// starts from by design (the dirty set, the fresh set, the returned snoozes).
const std::set<std::string>& mailbox_tables() {
  static const std::set<std::string> t = {"scope_slot", "scope_tally", "slot_change", "conversations",
                                          "entries",    "memberships", "recipients",  "parts",
                                          "invites",    "filing",      "write_job",   "patches"};
  return t;
}

// The name each table goes by in `sql`: itself, and every alias it is given
// ("scope_slot s", "scope_slot AS s"). Plans name a table by its alias.
std::set<std::string> names_of_mailbox_tables(const std::string& sql) {
  std::set<std::string> out = mailbox_tables();
  for (const auto& table : mailbox_tables()) {
    for (std::size_t at = sql.find(table); at != std::string::npos; at = sql.find(table, at + 1)) {
      const bool starts = at == 0 || !(std::isalnum(static_cast<unsigned char>(sql[at - 1])) || sql[at - 1] == '_');
      std::size_t p = at + table.size();
      if (!starts || p >= sql.size() || sql[p] != ' ') continue;
      ++p;
      if (sql.compare(p, 3, "AS ") == 0) p += 3;
      std::size_t end = p;
      while (end < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_')) ++end;
      std::string alias = sql.substr(p, end - p);
      static const std::set<std::string> words = {"WHERE", "INDEXED", "CROSS", "JOIN", "LEFT", "ON", "GROUP",
                                                  "ORDER", "LIMIT", "SELECT", "VALUES", "SET", "USING", "NOT"};
      if (!alias.empty() && !words.contains(alias)) out.insert(alias);
    }
  }
  return out;
}

// How many times `sql` gives `alias` to a common table expression of its
// own ("WITH batch AS ... FROM batch x"): a plan names that scan by the
// alias too.
int cte_bindings(const std::string& sql, const std::string& alias) {
  int n = 0;
  for (std::size_t at = sql.find(" AS MATERIALIZED("); at != std::string::npos;
       at = sql.find(" AS MATERIALIZED(", at + 1)) {
    std::size_t start = at;
    while (start > 0 && (std::isalnum(static_cast<unsigned char>(sql[start - 1])) || sql[start - 1] == '_')) --start;
    const std::string cte = sql.substr(start, at - start);
    const std::string bound = " " + cte + " " + alias;
    for (std::size_t b = sql.find(bound); b != std::string::npos; b = sql.find(bound, b + 1)) {
      const std::size_t after = b + bound.size();
      if (after == sql.size() || !(std::isalnum(static_cast<unsigned char>(sql[after])) || sql[after] == '_')) ++n;
    }
  }
  return n;
}

// The plan lines of `sql` that scan a table of the mailbox.
std::vector<std::string> mailbox_scans(Store& s, const std::string& sql) {
  std::vector<std::string> out;
  auto st = s.connection().prepare_once("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().message());
  if (!st) return out;
  const auto names = names_of_mailbox_tables(sql);
  std::map<std::string, int> cte_scans;
  for (;;) {
    auto has = st->step();
    if (!has || !*has) break;
    auto detail = st->column<std::string>(3);
    if (!detail || !detail->starts_with("SCAN ")) continue;
    std::string name = detail->substr(5);
    name = name.substr(0, name.find(' '));
    if (!names.contains(name)) continue;
    if (detail->find(' ', 5) == std::string::npos && ++cte_scans[name] <= cte_bindings(sql, name)) continue;
    out.push_back(*detail + "  <- " + sql);
  }
  return out;
}

class ReadModelPlans : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    orvel_core::time::NOW.store(kNow);
    tmp_ = new orvel_testing::TempDir("orvel-plans");
    auto s = scale::filled(tmp_->path(), {.conversations = kConversations});
    ASSERT_TRUE(s) << s.error().message();
    store_ = new Store(std::move(*s));
  }
  static void TearDownTestSuite() {
    delete store_;
    delete tmp_;
    store_ = nullptr;
    tmp_ = nullptr;
    orvel_core::time::NOW.store(orvel_core::time::UNPINNED);
  }
  void SetUp() override {
    ASSERT_NE(store_, nullptr);
    orvel_core::time::NOW.store(kNow);
  }

  static Store& s() { return *store_; }

  static std::int64_t count(const std::string& sql) {
    auto n = s().connection().query_one<std::int64_t>(sql);
    EXPECT_TRUE(n) << sql << ": " << (n ? "" : n.error().message());
    return n ? *n : -1;
  }

  static inline orvel_testing::TempDir* tmp_ = nullptr;
  static inline Store* store_ = nullptr;
};

TEST_F(ReadModelPlans, TheProfileIsWhatPublishingMakes) {
  EXPECT_EQ(count("SELECT count(*) FROM conversations"), kConversations);
  EXPECT_EQ(count("SELECT count(*) FROM projection_dirty"), 0);
  // Every conversation is live; four in five are in the inbox mailbox (and
  // its @inboxes slot), the rest in the archive.
  EXPECT_EQ(count("SELECT count(*) FROM scope_slot WHERE scope='@live'"), kConversations);
  EXPECT_EQ(count("SELECT count(*) FROM scope_slot WHERE scope='@inboxes'"), kConversations * 4 / 5);
  EXPECT_EQ(count("SELECT count(*) FROM scope_slot WHERE scope='acct:archive'"), kConversations / 5);
  EXPECT_EQ(count("SELECT count(*) FROM scope_slot WHERE scope='@starred'"), kConversations / 10);
  EXPECT_EQ(count("SELECT sum(n) FROM scope_tally"), count("SELECT count(*) FROM scope_slot"));

  // Republishing three conversations in a thousand (inbox, archived and
  // starred ones) across the whole range of dates finds every slot where
  // the profile put it.
  auto& c = s().connection();
  const std::string sample = "SELECT scope,a,id,kind,team,invite,u,f,date FROM scope_slot WHERE "
                             "CAST(substr(id,2) AS INTEGER)%1000 IN (3,4,10) ORDER BY scope,a,id";
  const auto before = testing::rows(s(), sample);
  ASSERT_EQ(before.size(), 300u + 200u + 400u);
  auto tx = Transaction::begin(c);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(c.execute("INSERT INTO projection_dirty SELECT a,id FROM conversations WHERE "
                        "CAST(substr(id,2) AS INTEGER)%1000 IN (3,4,10)"));
  ASSERT_TRUE(s().read_model().publish_inner({}));
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(testing::rows(s(), sample), before);
  EXPECT_EQ(testing::rows(s(), "SELECT kind,count(*),sum(date=old_date) FROM slot_change WHERE "
                               "rev=(SELECT value FROM projection_rev) GROUP BY kind"),
            std::vector<std::string>{"changed 900 900"});
}

TEST_F(ReadModelPlans, ListCountAndBinStatementsSearchByKey) {
  using projection::Facet;
  // A changed page of the inbox, so that the fresh set and the change log
  // have rows for the statements to read.
  ASSERT_TRUE(s().read_model().reset_fresh("@inboxes"));
  auto before = s().read_model().version();
  ASSERT_TRUE(before);
  {
    auto tx = Transaction::begin(s().connection());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(scale::flip_unread(s(), 0, 100));
    ASSERT_TRUE(s().read_model().publish_inner({}));
    ASSERT_TRUE(tx->commit());
  }
  ASSERT_TRUE(s().connection().batch(
      "INSERT INTO snoozes VALUES('acct','c7',0,0,'later','returned'," + std::to_string(kNow - 60000) + ")"));

  const std::vector<std::string> scopes = {"@inboxes", "acct:inbox", "@live", "acct:archive", "@starred"};
  const std::vector<std::optional<std::vector<Facet>>> filters = {
      std::nullopt, std::vector<Facet>{{"People", false, false, true}},
      std::vector<Facet>{{"Updates", false, false, false}, {"Promotions", false, false, false}}};
  std::size_t checked = 0;
  for (const auto& name : scopes) {
    SCOPED_TRACE(name);
    auto scope = s().read_model().list_scope(name, kNow);
    ASSERT_TRUE(scope) << scope.error().message();
    for (bool live : {false, true}) {
      auto ls = *scope;
      ls.live_unread = live;
      auto seen = testing::statements_of(s(), [&] {
        for (const auto& facets : filters) {
          for (bool unread : {false, true}) {
            auto page = s().read_model().segment(ls, facets, std::nullopt, 0, 50, unread);
            ASSERT_TRUE(page) << page.error().message();
            EXPECT_FALSE(facets && page->empty() && !unread) << "an empty page checks nothing";
            ASSERT_TRUE(s().read_model().segment(ls, facets, std::pair{kNow - 5 * testing::kOneDay, kNow}, 100, 50, unread));
            ASSERT_TRUE(s().read_model().segment_newer(ls, facets, std::nullopt, kNow - testing::kOneDay, unread));
          }
        }
        auto bins = s().read_model().bins(ls);
        ASSERT_TRUE(bins) << bins.error().message();
        EXPECT_FALSE(bins->empty());
        ASSERT_TRUE(s().read_model().month_counts(ls, 0));
        ASSERT_TRUE(s().read_model().top_cards(ls, "People", 3));
        ASSERT_TRUE(s().read_model().stack_senders(ls, "People"));
        auto facets = s().read_model().inbox_facets(ls, {{"acct", "c5"}, {"acct", "c3"}, {"acct", "c99999"}});
        ASSERT_TRUE(facets) << facets.error().message();
        ASSERT_TRUE(s().read_model().group_keys(ls, {"People", "Updates"}));
        auto changes = s().queries().slot_changes(name, *before, 5000);
        ASSERT_TRUE(changes) << changes.error().message();
      });
      ASSERT_FALSE(seen.empty());
      for (const auto& sql : seen) {
        EXPECT_EQ(mailbox_scans(s(), sql), std::vector<std::string>{});
        ++checked;
      }
    }
  }
  auto catalog = testing::statements_of(s(), [&] {
    ASSERT_TRUE(s().read_model().catalog());
    ASSERT_TRUE(s().read_model().inbox_count_since("@inboxes", kNow - projection::kInboxWindowMs, 0, true));
  });
  for (const auto& sql : catalog) {
    // The catalog counts every scope at once from the day tallies, which grow
    // with the days and facets of the mailbox rather than with its mail.
    if (sql.starts_with("SELECT scope,sum(n),sum(n*u) FROM scope_tally WHERE a IN")) continue;
    EXPECT_EQ(mailbox_scans(s(), sql), std::vector<std::string>{});
    ++checked;
  }
  EXPECT_GT(checked, 50u);
  ASSERT_TRUE(s().connection().batch("DELETE FROM snoozes"));
}

// Publishing a page of changed conversations starts from the dirty set: it
// never walks the whole mailbox either.
TEST_F(ReadModelPlans, PublishingStartsFromTheDirtySet) {
  auto tx = Transaction::begin(s().connection());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(scale::flip_unread(s(), 1000, 1000));
  auto seen = testing::statements_of(s(), [&] { ASSERT_TRUE(s().read_model().publish_inner({})); });
  ASSERT_TRUE(tx->commit());
  ASSERT_FALSE(seen.empty());
  for (const auto& sql : seen) EXPECT_EQ(mailbox_scans(s(), sql), std::vector<std::string>{});
  EXPECT_EQ(count("SELECT count(*) FROM projection_dirty"), 0);
  EXPECT_EQ(count("SELECT sum(n) FROM scope_tally"), count("SELECT count(*) FROM scope_slot"));
}

}  // namespace read_model_plans_test
}  // namespace orvel_store
