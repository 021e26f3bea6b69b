// sized_bm25 gives bm25's figures bit for bit, row by row, over a corpus of
// messages of every size, for single words, phrases, ORs, column filters and
// prefixes, with the search's weights, fewer weights and none, and so does
// counted_bm25 given the count of the matching rows, and phrase_part's
// factor weighed with that count for a query of one phrase, and the factor
// phrase_within finds for a longer phrase in a row's text; a row whose
// sizes are missing or damaged is refused.

#include "orvel_store/search/sized_bm25.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "orvel_store/sql.hpp"

namespace orvel_store {
namespace {

constexpr std::string_view kWords[] = {"order", "orders", "parcel", "tickets", "meeting", "client",
                                       "invoice", "the", "a", "of", "shipped", "code", "verify",
                                       "train", "hotel", "flight", "refund", "news", "paper", "zebra"};

// A text of `n` words drawn from kWords, the common ones more often.
std::string words(std::mt19937& rng, int n) {
  std::string out;
  std::geometric_distribution<int> pick(0.18);
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[static_cast<std::size_t>(pick(rng)) % std::size(kWords)];
  }
  return out;
}

struct SizedBm25 : ::testing::Test {
  SizedBm25() {
    auto opened = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(opened) << opened.error().message();
    c = std::move(*opened);
    auto made = c.batch(
        "CREATE TABLE texts(row INTEGER PRIMARY KEY,sender,recipients,subject,body);"
        "CREATE VIRTUAL TABLE mail_fts USING fts5(sender,recipients,subject,body,content='texts',"
        "content_rowid='row',tokenize='unicode61 remove_diacritics 2',prefix='1 2 3')");
    EXPECT_TRUE(made) << made.error().message();
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> small(0, 4), large(0, 400);
    for (int row = 1; row <= 600; ++row) {
      // Some bodies are long enough that their sizes take two or three bytes.
      const int body = row % 50 == 0 ? 20000 + large(rng) : large(rng);
      const std::string cols[4] = {words(rng, 1 + small(rng)), words(rng, small(rng)),
                                   words(rng, 1 + small(rng) * 2), words(rng, body)};
      auto put = c.execute("INSERT INTO texts VALUES(?1,?2,?3,?4,?5)", std::int64_t{row}, cols[0],
                           cols[1], cols[2], cols[3]);
      EXPECT_TRUE(put) << put.error().message();
      auto indexed = c.execute(
          "INSERT INTO mail_fts(rowid,sender,recipients,subject,body) VALUES(?1,?2,?3,?4,?5)",
          std::int64_t{row}, cols[0], cols[1], cols[2], cols[3]);
      EXPECT_TRUE(indexed) << indexed.error().message();
    }
  }

  // Each matched row's two figures, as their bits.
  std::vector<std::tuple<std::int64_t, std::uint64_t, std::uint64_t>> figures(const std::string& expr,
                                                                            const std::string& weights) {
    auto rows = c.query_rows<std::int64_t, double, double>(
        "SELECT mail_fts.rowid,bm25(mail_fts" + weights + "),sized_bm25(mail_fts,d.sz" + weights +
            ") FROM mail_fts LEFT JOIN mail_fts_docsize d ON d.id=mail_fts.rowid WHERE mail_fts "
            "MATCH ?1",
        expr);
    EXPECT_TRUE(rows) << expr << ": " << rows.error().message();
    std::vector<std::tuple<std::int64_t, std::uint64_t, std::uint64_t>> out;
    if (!rows) return out;
    for (const auto& [row, bm25, sized] : *rows) {
      std::uint64_t x = 0, y = 0;
      std::memcpy(&x, &bm25, sizeof x);
      std::memcpy(&y, &sized, sizeof y);
      out.emplace_back(row, x, y);
    }
    return out;
  }

  Connection c;
};

TEST_F(SizedBm25, GivesBm25sFiguresBitForBit) {
  const std::string exprs[] = {"order",
                               "zebra",
                               "{subject}:order",
                               "{sender subject}:(order OR orders)",
                               "parcel OR tickets",
                               "meeting client",
                               "\"verify code\"",
                               "ord*",
                               "{subject}:ord* OR hotel",
                               "the NOT refund",
                               "NEAR(train hotel, 3)"};
  const std::string weights[] = {",40,8,30,1", ",2.5,0.5", ""};
  std::size_t compared = 0;
  for (const auto& expr : exprs) {
    for (const auto& w : weights) {
      const auto rows = figures(expr, w);
      EXPECT_FALSE(rows.empty()) << expr;
      for (const auto& [row, bm25, sized] : rows) {
        EXPECT_EQ(bm25, sized) << expr << " weights" << w << " row " << row;
      }
      compared += rows.size();
    }
  }
  EXPECT_GT(compared, 3000u);
}

// Given the count of the rows the query matches, counted_bm25 gives the same
// figures: a query of one phrase takes the count as the phrase's, any other
// counts each phrase itself.
TEST_F(SizedBm25, CountedGivesBm25sFiguresBitForBit) {
  const std::string exprs[] = {"order",         "{subject}:order", "\"verify code\"", "ord*",
                               "{sender subject} : \"the\"*", "parcel OR tickets", "meeting client",
                               "the NOT refund", "NEAR(train hotel, 3)"};
  std::size_t compared = 0;
  for (const auto& expr : exprs) {
    auto count = c.query_one<std::int64_t>("SELECT count(*) FROM mail_fts WHERE mail_fts MATCH ?1", expr);
    ASSERT_TRUE(count) << expr << ": " << count.error().message();
    auto rows = c.query_rows<std::int64_t, double, double>(
        "SELECT mail_fts.rowid,bm25(mail_fts,40,8,30,1),counted_bm25(mail_fts,?2,d.sz,40,8,30,1) "
        "FROM mail_fts LEFT JOIN mail_fts_docsize d ON d.id=mail_fts.rowid WHERE mail_fts MATCH ?1",
        expr, *count);
    ASSERT_TRUE(rows) << expr << ": " << rows.error().message();
    EXPECT_FALSE(rows->empty()) << expr;
    EXPECT_EQ(static_cast<std::int64_t>(rows->size()), *count) << expr;
    for (const auto& [row, bm25, counted] : *rows) {
      std::uint64_t x = 0, y = 0;
      std::memcpy(&x, &bm25, sizeof x);
      std::memcpy(&y, &counted, sizeof y);
      EXPECT_EQ(x, y) << expr << " row " << row;
    }
    compared += rows->size();
  }
  EXPECT_GT(compared, 1000u);
}

// phrase_part's factor, weighed by phrase_bm25 with the count of the rows,
// gives bm25's figures for a query of one phrase; for a query of more, the
// factor is NULL and the figures say how many phrases it has.
TEST_F(SizedBm25, PhrasePartGivesBm25sFiguresBitForBit) {
  struct Case {
    std::string expr;
    int phrases;
  };
  const Case cases[] = {{"order", 1},
                        {"{subject}:order", 1},
                        {"\"verify code\"", 1},
                        {"{sender subject} : \"the\"*", 1},
                        {"{sender} : \"the order\"", 1},
                        {"ord*", 1},
                        {"parcel OR tickets", 2},
                        {"meeting client", 2}};
  std::size_t compared = 0;
  for (const auto& [expr, phrases] : cases) {
    search::PhraseFigures told;
    auto st = c.prepare(
        "SELECT mail_fts.rowid,bm25(mail_fts,40,8,30,1),phrase_part(mail_fts,?2,d.sz,40,8,30,1) "
        "FROM mail_fts LEFT JOIN mail_fts_docsize d ON d.id=mail_fts.rowid WHERE mail_fts MATCH ?1");
    ASSERT_TRUE(st) << expr << ": " << st.error().message();
    ASSERT_TRUE(st->bind(1, expr));
    ASSERT_EQ(sqlite3_bind_pointer(st->get(), 2, &told, search::kPhraseFigures, nullptr), SQLITE_OK);
    std::vector<std::pair<double, double>> rows;  // bm25, factor
    bool null_factor = false;
    for (;;) {
      auto has = st->step();
      ASSERT_TRUE(has) << expr << ": " << has.error().message();
      if (!*has) break;
      null_factor = null_factor || sqlite3_column_type(st->get(), 2) == SQLITE_NULL;
      rows.emplace_back(sqlite3_column_double(st->get(), 1), sqlite3_column_double(st->get(), 2));
    }
    ASSERT_FALSE(rows.empty()) << expr;
    EXPECT_EQ(told.phrases, phrases) << expr;
    EXPECT_EQ(told.rows, 600) << expr;
    EXPECT_EQ(null_factor, phrases != 1) << expr;
    if (phrases != 1) continue;
    for (const auto& [bm25, factor] : rows) {
      const double scored = search::phrase_bm25(factor, told.rows, static_cast<sqlite3_int64>(rows.size()));
      std::uint64_t x = 0, y = 0;
      std::memcpy(&x, &bm25, sizeof x);
      std::memcpy(&y, &scored, sizeof y);
      EXPECT_EQ(x, y) << expr;
    }
    compared += rows.size();
  }
  EXPECT_GT(compared, 1000u);
}

// phrase_within, over the rows of a phrase's first two pieces, finds in
// each row's text of the column the rows of the whole phrase, with the
// factors phrase_part gives them: the same rows, the same bits. The phrases
// are taken from the senders and subjects themselves, whole and with their
// last piece cut to a prefix.
TEST_F(SizedBm25, PhraseWithinFindsTheRowsAndFactorsOfTheWholePhrase) {
  struct Case {
    std::string column;
    int index;
    std::string phrase;
    bool prefix;
  };
  std::vector<Case> cases;
  for (const auto& [column, index] : {std::pair<std::string, int>{"sender", 0}, {"subject", 2}}) {
    auto texts = c.query_rows<std::string>("SELECT " + column + " FROM texts WHERE length(" + column +
                                           ")-length(replace(" + column + ",' ',''))>=2 LIMIT 12");
    ASSERT_TRUE(texts) << texts.error().message();
    for (const auto& [text] : *texts) {
      const auto first = text.find(' ');
      const auto third = text.find(' ', text.find(' ', first + 1) + 1);
      const std::string three = text.substr(0, third);
      cases.push_back({column, index, three, false});
      if (three.size() - three.rfind(' ') > 3) cases.push_back({column, index, three.substr(0, three.size() - 2), true});
      if (third != std::string::npos) cases.push_back({column, index, text, false});
    }
  }
  std::size_t compared = 0;
  for (const auto& k : cases) {
    const std::string whole = "{" + k.column + "} : \"" + k.phrase + "\"" + (k.prefix ? "*" : "");
    const auto second = k.phrase.find(' ', k.phrase.find(' ') + 1);
    const std::string lead = "{" + k.column + "} : \"" + k.phrase.substr(0, second) + "\"";
    auto read = [&](const std::string& sql, const std::string& expr, bool within) {
      search::PhraseFigures told;
      std::vector<std::pair<std::int64_t, std::uint64_t>> out;
      auto st = c.prepare(sql);
      EXPECT_TRUE(st) << st.error().message();
      if (!st) return std::make_pair(out, told);
      EXPECT_TRUE(st->bind(1, expr));
      EXPECT_EQ(sqlite3_bind_pointer(st->get(), 2, &told, search::kPhraseFigures, nullptr), SQLITE_OK);
      if (within) {
        EXPECT_TRUE(st->bind(3, k.phrase));
        EXPECT_TRUE(st->bind(4, std::int64_t{k.prefix ? 1 : 0}));
        EXPECT_TRUE(st->bind(5, std::int64_t{k.index}));
      }
      for (;;) {
        auto has = st->step();
        EXPECT_TRUE(has) << expr << ": " << has.error().message();
        if (!has || !*has) break;
        if (sqlite3_column_type(st->get(), 1) == SQLITE_NULL) continue;
        const double f = sqlite3_column_double(st->get(), 1);
        std::uint64_t bits = 0;
        std::memcpy(&bits, &f, sizeof bits);
        out.emplace_back(sqlite3_column_int64(st->get(), 0), bits);
      }
      return std::make_pair(out, told);
    };
    const auto [expected, part_told] = read(
        "SELECT mail_fts.rowid,phrase_part(mail_fts,?2,d.sz,40,8,30,1) FROM mail_fts LEFT JOIN "
        "mail_fts_docsize d ON d.id=mail_fts.rowid WHERE mail_fts MATCH ?1",
        whole, false);
    const auto [found, within_told] = read(
        "SELECT mail_fts.rowid,phrase_within(mail_fts,?2,d.sz,t." + k.column +
            ",?3,?4,?5,40,8,30,1) FROM mail_fts LEFT JOIN mail_fts_docsize d ON d.id=mail_fts.rowid "
            "LEFT JOIN texts t ON t.row=mail_fts.rowid WHERE mail_fts MATCH ?1",
        lead, true);
    ASSERT_FALSE(expected.empty()) << whole;
    EXPECT_EQ(found, expected) << whole;
    EXPECT_FALSE(within_told.unsure) << whole;
    EXPECT_EQ(within_told.rows, 600) << whole;
    compared += expected.size();
  }
  EXPECT_GT(compared, 40u);
}

// Without the column's text the phrase cannot be looked for, and the
// figures say so.
TEST_F(SizedBm25, PhraseWithinIsUnsureWithoutAText) {
  search::PhraseFigures told;
  auto st = c.prepare(
      "SELECT phrase_within(mail_fts,?1,d.sz,NULL,'order order order',0,0,40,8,30,1) FROM mail_fts "
      "LEFT JOIN mail_fts_docsize d ON d.id=mail_fts.rowid WHERE mail_fts MATCH 'zebra' LIMIT 1");
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(sqlite3_bind_pointer(st->get(), 1, &told, search::kPhraseFigures, nullptr), SQLITE_OK);
  auto has = st->step();
  ASSERT_TRUE(has && *has);
  EXPECT_EQ(sqlite3_column_type(st->get(), 0), SQLITE_NULL);
  EXPECT_TRUE(told.unsure);
}

TEST_F(SizedBm25, PhrasePartRefusesMissingFigures) {
  auto rows = c.query_rows<double>(
      "SELECT phrase_part(mail_fts,NULL,d.sz) FROM mail_fts LEFT JOIN mail_fts_docsize d ON "
      "d.id=mail_fts.rowid WHERE mail_fts MATCH 'zebra'");
  EXPECT_FALSE(rows);
}

TEST_F(SizedBm25, CountedRefusesAMissingCount) {
  for (const char* rows : {"NULL", "-1", "'3'", "1.5"}) {
    auto scored = c.query_rows<double>(std::string("SELECT counted_bm25(mail_fts,") + rows +
                                       ",d.sz) FROM mail_fts LEFT JOIN mail_fts_docsize d ON "
                                       "d.id=mail_fts.rowid WHERE mail_fts MATCH 'zebra'");
    EXPECT_FALSE(scored) << rows;
  }
}

TEST_F(SizedBm25, RefusesMissingOrDamagedSizes) {
  // Cut short, a varint left open, a byte too many, and no value at all.
  for (const char* sz : {"x'0102'", "x'010203'", "x'01020381'", "x'0102030405'", "NULL"}) {
    auto rows = c.query_rows<double>(
        std::string("SELECT sized_bm25(mail_fts,") + sz + ") FROM mail_fts WHERE mail_fts MATCH 'zebra'");
    EXPECT_FALSE(rows) << sz;
  }
  auto good = c.query_rows<double>("SELECT sized_bm25(mail_fts,x'01020304') FROM mail_fts WHERE mail_fts "
                                   "MATCH 'zebra'");
  EXPECT_TRUE(good) << good.error().message();
}

}  // namespace
}  // namespace orvel_store
