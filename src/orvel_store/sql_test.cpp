#include "orvel_store/sql.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace orvel_store {
namespace sql_test {

Connection memory() {
  auto c = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c);
  return std::move(*c);
}

TEST(StoreSql, BoundValuesReadBackByType) {
  Connection c = memory();
  ASSERT_TRUE(c.batch("CREATE TABLE t(v)"));
  auto put = [&](auto value) {
    EXPECT_TRUE(c.batch("DELETE FROM t"));
    EXPECT_TRUE(c.execute("INSERT INTO t VALUES(?1)", value));
  };

  put(std::int64_t{-5});
  EXPECT_EQ(*c.query_one<std::int64_t>("SELECT v FROM t"), -5);
  EXPECT_EQ(*c.query_one<std::int32_t>("SELECT v FROM t"), -5);
  EXPECT_FALSE(c.query_one<std::uint32_t>("SELECT v FROM t")) << "negative into unsigned";

  put(std::int64_t{1} << 40);
  EXPECT_FALSE(c.query_one<std::int32_t>("SELECT v FROM t")) << "out of 32-bit range";
  EXPECT_EQ(*c.query_one<std::size_t>("SELECT v FROM t"), std::size_t{1} << 40);

  put(true);
  EXPECT_EQ(*c.query_one<std::int64_t>("SELECT v FROM t"), 1);
  EXPECT_TRUE(*c.query_one<bool>("SELECT v FROM t"));

  put(2.5);
  EXPECT_EQ(*c.query_one<double>("SELECT v FROM t"), 2.5);
  EXPECT_FALSE(c.query_one<std::int64_t>("SELECT v FROM t")) << "a real is no integer";

  put(std::string("text"));
  EXPECT_EQ(*c.query_one<std::string>("SELECT v FROM t"), "text");
  EXPECT_FALSE(c.query_one<std::int64_t>("SELECT v FROM t"));

  put(std::optional<std::string>{});
  auto none = c.query_one<std::optional<std::string>>("SELECT v FROM t");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(c.query_one<std::string>("SELECT v FROM t")) << "NULL is no text";

  put(Blob{std::string_view("\0\1", 2)});
  EXPECT_EQ(*c.query_one<std::vector<std::uint8_t>>("SELECT v FROM t"),
            (std::vector<std::uint8_t>{0, 1}));

  // Beyond what SQLite can hold is refused at binding, not wrapped.
  EXPECT_FALSE(c.execute("INSERT INTO t VALUES(?1)", std::numeric_limits<std::uint64_t>::max()));
}

TEST(StoreSql, MismatchErrorsAreSqlErrors) {
  Connection c = memory();
  auto r = c.query_one<std::int64_t>("SELECT 'x' AS v");
  ASSERT_FALSE(r);
  const auto* sql = std::get_if<Error::Sql>(&r.error().v);
  ASSERT_NE(sql, nullptr);
  EXPECT_EQ(sql->value.primary(), SQLITE_MISMATCH);
}

TEST(StoreSql, NoRowIsItsOwnError) {
  Connection c = memory();
  auto r = c.query_one<std::int64_t>("SELECT 1 WHERE 0");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_no_row(r.error()));
  auto o = c.query_optional<std::int64_t>("SELECT 1 WHERE 0");
  ASSERT_TRUE(o);
  EXPECT_FALSE(*o);
}

TEST(StoreSql, StatementsAreCachedAndReused) {
  Connection c = memory();
  sqlite3_stmt* first = nullptr;
  {
    auto st = c.prepare("SELECT ?1");
    ASSERT_TRUE(st);
    first = st->get();
    ASSERT_TRUE(st->bind(1, 7));
    ASSERT_TRUE(*st->step());
  }
  {
    auto st = c.prepare("SELECT ?1");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->get(), first);
    // Returned reset and unbound.
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(sqlite3_column_type(st->get(), 0), SQLITE_NULL);
    // The same text while it is leased gets a statement of its own.
    auto again = c.prepare("SELECT ?1");
    ASSERT_TRUE(again);
    EXPECT_NE(again->get(), first);
  }
}

TEST(StoreSql, CacheKeepsItsCapacity) {
  Connection c = memory();
  c.set_cache_capacity(2);
  { ASSERT_TRUE(c.prepare("SELECT 1")); }
  for (const char* sql : {"SELECT 2", "SELECT 3"}) {
    auto st = c.prepare(sql);
    ASSERT_TRUE(st);
  }
  // "SELECT 1" was the oldest and has been finalized.
  int live = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(c.get(), nullptr); s; s = sqlite3_next_stmt(c.get(), s))
    ++live;
  EXPECT_EQ(live, 2);
}

int live_statements(Connection& c) {
  int live = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(c.get(), nullptr); s; s = sqlite3_next_stmt(c.get(), s)) ++live;
  return live;
}

TEST(StoreSql, LargeCacheFindsEveryStatementAgain) {
  Connection c = memory();
  c.set_cache_capacity(300);
  std::vector<sqlite3_stmt*> first;
  for (int i = 0; i < 300; ++i) {
    auto st = c.prepare("SELECT " + std::to_string(i));
    ASSERT_TRUE(st);
    first.push_back(st->get());
  }
  for (int i = 0; i < 300; ++i) {
    auto st = c.prepare("SELECT " + std::to_string(i));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->get(), first[static_cast<std::size_t>(i)]) << i;
  }
  // A smaller cache keeps the most recently returned ones.
  c.set_cache_capacity(100);
  EXPECT_EQ(live_statements(c), 100);
  for (int i = 299; i >= 200; --i) {
    auto st = c.prepare("SELECT " + std::to_string(i));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->get(), first[static_cast<std::size_t>(i)]) << i;
  }
  EXPECT_EQ(live_statements(c), 100);
}

TEST(StoreSql, CopiesOfOneTextComeBackAndLeaveOneByOne) {
  Connection c = memory();
  c.set_cache_capacity(2);
  sqlite3_stmt* a = nullptr;
  sqlite3_stmt* b = nullptr;
  {
    auto one = c.prepare("SELECT 1");
    auto two = c.prepare("SELECT 1");
    ASSERT_TRUE(one && two);
    a = one->get();
    b = two->get();
    ASSERT_NE(a, b);
  }
  // Both copies are cached; a new text pushes the older copy out.
  { ASSERT_TRUE(c.prepare("SELECT 2")); }
  EXPECT_EQ(live_statements(c), 2);
  auto again = c.prepare("SELECT 1");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->get() == a || again->get() == b);
  // The copy pushed out is gone and the other is leased: the next lease of
  // the text is a statement of its own.
  auto other = c.prepare("SELECT 1");
  ASSERT_TRUE(other);
  EXPECT_NE(other->get(), a);
}

TEST(StoreSql, TextsOfOneLengthFindTheirOwnStatements) {
  // Texts alike but for one character, at every place in turn: each is found
  // again as its own statement and answers its own value.
  Connection c = memory();
  c.set_cache_capacity(200);
  const std::string base = "SELECT '" + std::string(64, 'x') + "'";
  std::vector<std::string> texts;
  for (std::size_t at = 8; at < 8 + 64; ++at) {
    std::string t = base;
    t[at] = 'y';
    texts.push_back(t);
  }
  std::vector<sqlite3_stmt*> first;
  for (const auto& t : texts) {
    auto st = c.prepare(t);
    ASSERT_TRUE(st);
    first.push_back(st->get());
  }
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto st = c.prepare(texts[i]);
      ASSERT_TRUE(st);
      EXPECT_EQ(st->get(), first[i]) << i;
      ASSERT_TRUE(*st->step());
      const std::string value = reinterpret_cast<const char*>(sqlite3_column_text(st->get(), 0));
      EXPECT_EQ(value, texts[i].substr(8, 64)) << i;
    }
  }
  EXPECT_EQ(live_statements(c), static_cast<int>(texts.size()));
}

TEST(StoreSql, ArgumentsBoundInPlaceAreStoredAsTheyWere) {
  // execute binds its texts and blobs where they lie; the row keeps its own
  // copy once the statement is done, whatever becomes of the arguments.
  Connection c = memory();
  ASSERT_TRUE(c.batch("CREATE TABLE t(k INTEGER PRIMARY KEY,s,b)"));
  for (int i = 0; i < 3; ++i) {
    std::string text = "text " + std::to_string(i);
    std::string bytes = std::string("\0b", 2) + std::to_string(i);
    std::optional<std::string> maybe = text;
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES(?1,?2,?3)", i, maybe, Blob{bytes}));
    text.assign(20, '!');
    bytes.assign(20, '!');
  }
  auto rows = c.query_rows<std::int64_t, std::string, std::vector<std::uint8_t>>("SELECT k,s,b FROM t ORDER BY k");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const auto& [k, s, b] = (*rows)[static_cast<std::size_t>(i)];
    EXPECT_EQ(s, "text " + std::to_string(i));
    EXPECT_EQ(b, (std::vector<std::uint8_t>{0, 'b', static_cast<std::uint8_t>('0' + i)}));
  }
  // A parameter read back through a query helper is the bound text itself.
  const std::string probe = "probe";
  EXPECT_EQ(*c.query_one<std::string>("SELECT ?1||?2", probe, std::string_view("!")), "probe!");
}

TEST(StoreSql, BatchesStopAtTheFirstFailure) {
  Connection c = memory();
  auto r = c.batch("CREATE TABLE a(x);INSERT INTO a VALUES(1);INSERT INTO nowhere VALUES(1);"
                   "INSERT INTO a VALUES(2);");
  EXPECT_FALSE(r);
  EXPECT_EQ(*c.query_one<std::int64_t>("SELECT count(*) FROM a"), 1);
}

TEST(StoreSql, TransactionsRollBackUnlessCommitted) {
  Connection c = memory();
  ASSERT_TRUE(c.batch("CREATE TABLE a(x)"));
  {
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.execute("INSERT INTO a VALUES(1)"));
  }
  EXPECT_EQ(*c.query_one<std::int64_t>("SELECT count(*) FROM a"), 0);
  {
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(c.execute("INSERT INTO a VALUES(1)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(*c.query_one<std::int64_t>("SELECT count(*) FROM a"), 1);
  EXPECT_TRUE(sqlite3_get_autocommit(c.get()));
}

TEST(StoreSql, FailedCommitIsRolledBackAndReported) {
  Connection c = memory();
  ASSERT_TRUE(c.batch("PRAGMA foreign_keys=ON;CREATE TABLE p(id INTEGER PRIMARY KEY);"
                      "CREATE TABLE k(p INTEGER REFERENCES p DEFERRABLE INITIALLY DEFERRED);"));
  auto tx = Transaction::begin(c);
  ASSERT_TRUE(c.execute("INSERT INTO k VALUES(9)"));
  auto r = tx->commit();
  ASSERT_FALSE(r);
  EXPECT_EQ(std::get<Error::Sql>(r.error().v).value.primary(), SQLITE_CONSTRAINT);
  EXPECT_TRUE(sqlite3_get_autocommit(c.get()));
  EXPECT_EQ(*c.query_one<std::int64_t>("SELECT count(*) FROM k"), 0);
}

TEST(StoreSql, QuotingOfNamesAndTexts) {
  struct Case {
    std::string_view in, ident, text;
  };
  const std::vector<Case> cases = {
      {"plain", "\"plain\"", "'plain'"},
      {"a\"b", "\"a\"\"b\"", "'a\"b'"},
      {"it's", "\"it's\"", "'it''s'"},
      {"", "\"\"", "''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote_ident(c.in), c.ident);
    EXPECT_EQ(quote_text(c.in), c.text);
  }
  // A quoted name is taken whole by SQLite, whatever it holds.
  Connection conn = memory();
  const std::string odd = "x\"; DROP TABLE y; --";
  ASSERT_TRUE(conn.batch("CREATE TABLE y(v)"));
  ASSERT_TRUE(conn.batch("CREATE TABLE " + quote_ident(odd) + "(v)"));
  EXPECT_TRUE(*conn.has_object("y"));
  EXPECT_TRUE(*conn.has_object(odd));
  ASSERT_TRUE(conn.add_column_if_missing(odd, "w\"x", "TEXT"));
  EXPECT_TRUE(*conn.has_column(odd, "w\"x"));
  ASSERT_TRUE(conn.add_column_if_missing(odd, "w\"x", "TEXT")) << "second time adds nothing";
}

}  // namespace sql_test
}  // namespace orvel_store
