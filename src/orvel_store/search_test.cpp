#include "orvel_store/search.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <limits>

#include "orvel_store/search_fold.hpp"
#include "orvel_store/search_rows.hpp"

namespace orvel_store::search {
namespace search_test {

constexpr std::int64_t kNow = 1700000000000;

using Words = std::vector<QueryWord>;
using Clauses = std::vector<Clause>;
using Rejects = std::vector<Rejected>;
using Texts = std::vector<std::string>;

Clause plain(std::uint32_t i, bool or_ = false) { return {i, ClauseKind::Plain, or_}; }

TEST(SearchParse, WordsClausesAndRefusals) {
  struct Case {
    std::string_view text;
    Words words;
    Clauses clauses;
    Rejects rejected;
  };
  const std::vector<Case> cases = {
      {"", {}, {}, {}},
      {" \t\u3000 ", {}, {}, {}},
      {"a OR b c",
       {{"a", false, false}, {"b", false, false}, {"c", false, true}},
       {plain(0), plain(1, true), plain(2)},
       {}},
      {"OR a", {{"a", false, true}}, {plain(0)}, {{"OR", "orNeedsText"}}},
      {"a OR", {{"a", false, false}, {"OR", false, true}}, {plain(0), plain(1)}, {}},
      {"a or b ", {{"a"}, {"or"}, {"b"}}, {plain(0), plain(1), plain(2)}, {}},
      {"a \"OR\" b ", {{"a"}, {"OR", true}, {"b"}}, {plain(0), plain(1), plain(2)}, {}},
      {"a OR is:unread", {{"a"}}, {plain(0)}, {{"is:unread", "orNeedsText"}}},
      {"a OR is:bogus ", {{"a"}}, {plain(0)},
       {{"is:bogus", "unknownIs"}, {"is:bogus", "orNeedsText"}}},
      {"hello wor", {{"hello"}, {"wor", false, true}}, {plain(0), plain(1)}, {}},
      {"hello wor ", {{"hello"}, {"wor"}}, {plain(0), plain(1)}, {}},
      {"hello \"wor\"", {{"hello"}, {"wor", true}}, {plain(0), plain(1)}, {}},
      {"ab\"c d\"e", {{"abc de", true}}, {plain(0)}, {}},
      {"\"open quote", {{"open quote", true}}, {plain(0)}, {}},
      {"\"\" x ", {{"x"}}, {plain(0)}, {}},
      {"from:", {{"from:", false, true}}, {plain(0)}, {}},
      {"foo:\"a b\"", {{"foo:a b"}}, {plain(0)}, {}},
      {"re:x", {{"re:x"}}, {plain(0)}, {}},
      {":x ", {{":x"}}, {plain(0)}, {}},
      {"12:30 a1:b ", {{"12:30"}, {"a1:b"}}, {plain(0), plain(1)}, {}},
      {"from:ann OR to:bob ", {}, {{0, ClauseKind::From, false}, {0, ClauseKind::To, true}}, {}},
      {"subject:Hello", {}, {{0, ClauseKind::Subject, false}}, {}},
      {"in:Work label:Receipts", {}, {}, {}},
      {"has:pdf has:Attachments ", {}, {}, {{"has:pdf", "unknownHas"}}},
      {"is:important is:READ", {}, {}, {{"is:important", "unknownIs"}}},
      {"\"is:foo\"", {}, {}, {{"is:foo", "unknownIs"}}},
      {"older_than:2M older_than:+2d older_than:2 older_than:d older_than:2dd ", {}, {},
       {{"older_than:2M", "badAge"},
        {"older_than:+2d", "badAge"},
        {"older_than:2", "badAge"},
        {"older_than:d", "badAge"},
        {"older_than:2dd", "badAge"}}},
      {"newer_than:99999999999999999999d newer_than:999999999999y ", {}, {},
       {{"newer_than:99999999999999999999d", "badAge"}, {"newer_than:999999999999y", "badAge"}}},
      {"before:1899-12-31 before:2024-13-01 after:2024-01 after:2024-01-05-1 after:05/01/2024 "
       "after:2024--05 after:2024-01-32",
       {}, {},
       {{"before:1899-12-31", "badDate"},
        {"before:2024-13-01", "badDate"},
        {"after:2024-01", "badDate"},
        {"after:2024-01-05-1", "badDate"},
        {"after:05/01/2024", "badDate"},
        {"after:2024--05", "badDate"},
        {"after:2024-01-32", "badDate"}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    const Parsed p = parse(k.text, kNow, 0);
    EXPECT_EQ(p.words, k.words);
    EXPECT_EQ(p.clauses, k.clauses);
    EXPECT_EQ(p.rejected, k.rejected);
  }
}

TEST(SearchParse, Filters) {
  struct Case {
    std::string_view text;
    std::int64_t offset_ms;
    Filters filters;
  };
  const std::vector<Case> cases = {
      {"", 0, {}},
      {"from:\"Sales Team\"", 0, {.from = {"sales team"}}},
      {"\"from:sales\" FROM:Ann cc:X to:Y", 0, {.from = {"sales", "ann"}, .to = {"x", "y"}}},
      {"subject:Hello SUBJECT:ÉTÉ", 0, {.subject = {"hello", "été"}}},
      {"subject:İx", 0, {.subject = {"i\u0307x"}}},
      {"in:Work label:Receipts", 0, {.mailboxes = {"work", "receipts"}}},
      {"filename:Report.PDF", 0, {.filenames = {"report.pdf"}, .attachment = true}},
      {"has:Attachments", 0, {.attachment = true}},
      {"is:READ", 0, {.unread = false}},
      {"is:read is:unread", 0, {.unread = true}},
      {"is:starred is:unstarred", 0, {.starred = false}},
      {"is:waiting", 0, {.waiting = true}},
      {"is:unanswered", 0, {.waiting = false}},
      {"after:2024-01-15", 3600000, {.after = 1705273200000}},
      {"after:2024-1-15", 0, {.after = 1705276800000}},
      {"after:2024/01/15", 0, {.after = 1705276800000}},
      {"after:2024-01/+15", 0, {.after = 1705276800000}},
      {"before:2024-02-31", 0, {.before = 1709337600000}},  // 2 March 2024
      {"before:1900-01-01", 0, {.before = -2208988800000}},
      {"older_than:2m", 0, {.before = kNow - 5184000000}},
      {"newer_than:0d", 0, {.after = kNow}},
      {"newer_than:3h older_than:1w", 0, {.before = kNow - 604800000, .after = kNow - 10800000}},
      {"newer_than:1y", 0, {.after = kNow - 31536000000}},
      {"after:2024-01-01 newer_than:7d", 0, {.after = kNow - 604800000}},
      {"is:bogus has:pdf after:x older_than:x", 0, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(parse(k.text, kNow, k.offset_ms).filters, k.filters);
  }
}

TEST(SearchIndexText, OwnTokensForCjkSymbolsAndControls) {
  struct Case {
    std::string_view in, want;
  };
  const std::vector<Case> cases = {
      {"a\x07" "b", "a b"},
      {"東京", " 東  京 "},
      {"ok 👍", "ok  u1f44d "},
      {"plain", "plain"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.in);
    EXPECT_EQ(index_text(k.in), k.want);
  }
}

TEST(SearchMatchExpr, FromParsedText) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"---", std::nullopt},
      {"--- OR a ", "\"a\""},
      {"--- OR a", "\"a\"*"},
      {"東京", "\"東 京\""},
      {"tokyo", "\"tokyo\"*"},
      {"hello-wor", "\"hello wor\"*"},
      {"東京x", "\"東 京 x\"*"},
      {"\"hello world\"", "\"hello world\""},
      {"re:x", "\"re x\""},
      {"from:sales", "{sender} : \"sales\"*"},
      {"subject:東京 ", "{subject} : \"東 京\"*"},
      {"to:\"sales team\" OR cc:billing",
       "({recipients} : \"sales team\"* OR {recipients} : \"billing\"*)"},
      {"a OR b from:sales", "(\"a\" OR \"b\") AND {sender} : \"sales\"*"},
      {"a OR --- OR b c ", "(\"a\" OR \"b\") AND \"c\""},
      {"a \"b\"\"c\" d\"*\"e ", "\"a\" AND \"bc\" AND \"d e\""},
      {"NEAR(a b) ", "\"NEAR a\" AND \"b\""},
      {"x*y ^z {body}:w ", "\"x y\" AND \"z\" AND \"body w\""},
      {"is:unread in:inbox", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(match_expr(parse(k.text, kNow, 0)), k.want);
  }
}

// Every expression the builder makes is one SQLite's FTS5 accepts.
TEST(SearchMatchExpr, AcceptedByTheIndex) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE VIRTUAL TABLE t USING fts5(sender,recipients,subject,body,"
                         "tokenize='unicode61 remove_diacritics 2',prefix='1 2 3');"
                         "INSERT INTO t VALUES('ann lee','bob','quarterly report','hello world');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const std::vector<std::string_view> texts = {
      "a OR b from:sales", "\"unclosed", "a\"b\"c OR OR OR", "{sender}:x", "NOT a", "a AND",
      "\"\"\"", "col:\"x\"y", "subject:\"", "💥 東京 ✨x", "x\x01y\x7f", "to:* cc:^",
      "\xff\xfe broken", "hello wor", "ann OR lee from:ann to:bob subject:report"};
  for (std::string_view text : texts) {
    SCOPED_TRACE(text);
    const Parsed p = parse(text, kNow, 0);
    std::vector<std::optional<std::string>> exprs = {match_expr(p)};
    std::vector<Variants> variants(p.words.size(), Variants{{"quo\"te", Variant::Stem}});
    exprs.push_back(ranked_expr_with(p, variants).first);
    for (const auto& e : exprs) {
      if (!e) continue;
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE t MATCH ?1", -1, &st, nullptr),
                SQLITE_OK);
      sqlite3_bind_text(st, 1, e->data(), static_cast<int>(e->size()), SQLITE_TRANSIENT);
      int rc = sqlite3_step(st);
      EXPECT_TRUE(rc == SQLITE_ROW || rc == SQLITE_DONE) << *e << ": " << sqlite3_errmsg(db);
      sqlite3_finalize(st);
    }
  }
  sqlite3_close(db);
}

// The last piece of a long prefix is written out as the index terms that
// begin with it; a search it cannot be written for keeps its prefix road.
TEST(SearchMatchExpr, LongPrefixesSpelledAsTheirTerms) {
  const PrefixTerms terms = [&](std::string_view head) -> Result<std::optional<std::vector<std::string>>> {
    using Listed = std::optional<std::vector<std::string>>;
    if (head == "many") return Listed();
    if (head == "zzzz") return Listed(std::vector<std::string>{});
    if (head == "example") return Listed(std::vector<std::string>{"example"});
    return Listed(std::vector<std::string>{std::string(head), std::string(head) + "ing",
                                           std::string(head) + "\"s"});
  };
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
    bool same_phrases = false;
  };
  const std::string meet = "(\"meet\" OR \"meeting\" OR \"meet\"\"s\")";
  const std::vector<Case> cases = {
      {"meet", meet},
      {"Notes MEET", "\"Notes\" AND " + meet},
      {"from:smit budget ", "{sender} : (\"smit\" OR \"smiting\" OR \"smit\"\"s\") AND \"budget\""},
      {"from:ann meet", "{sender} : \"ann\"* AND " + meet},
      {"hello-worl", "(\"hello worl\" OR \"hello worling\" OR \"hello worl\"\"s\")"},
      {"from:bank.example", "{sender} : \"bank example\"", true},
      {"to:bank.example OR to:meet", "({recipients} : \"bank example\" OR {recipients} : " + meet + ")"},
      {"mee", std::nullopt},             // served by the index's own prefixes
      {"hello-wor", std::nullopt},
      {"budget ", std::nullopt},         // no prefix at all
      {"caf\xc3\xa9s", std::nullopt},    // not ASCII
      {"many", std::nullopt},            // too many terms to list
      {"meet many", std::nullopt},
      {"zzzz", std::nullopt},            // no term: the prefix finds nothing as it is
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    auto got = spelled_expr(parse(k.text, kNow, 0), terms);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->has_value(), k.want.has_value());
    if (!k.want) continue;
    EXPECT_EQ((*got)->expr, *k.want);
    EXPECT_EQ((*got)->same_phrases, k.same_phrases);
  }
  const PrefixTerms failing = [](std::string_view) -> Result<std::optional<std::vector<std::string>>> {
    return orvel_core::Err(Error(Error::Invalid{"vocabulary"}));
  };
  EXPECT_FALSE(spelled_expr(parse("meeting", kNow, 0), failing));
}

TEST(SearchRankedExpr, VariantsWidenSingleWords) {
  struct Case {
    std::string_view name;
    std::string_view text;
    Variants variants;  // what the vocabulary gives every looked-up word
    std::optional<std::string> expr;
    std::vector<std::string> looked_up;
  };
  const Variants two = {{"reports", Variant::Stem}, {"repart", Variant::Spelling}};
  const std::vector<Case> cases = {
      {"none found", "report ", {}, "\"report\"", {"report"}},
      {"two found", "report ", two, "(\"report\" OR \"reports\" OR \"repart\")", {"report"}},
      {"prefix star on the base only", "report", two,
       "(\"report\"* OR \"reports\" OR \"repart\")", {"report"}},
      {"short words are not looked up", "rep ", two, "\"rep\"", {}},
      {"quoted words are not looked up", "\"report\" ", two, "\"report\"", {}},
      {"several pieces are not looked up", "re-port ", two, "\"re port\"", {}},
      {"all-CJK words are not looked up", "東京大学 ", two, "\"東 京 大 学\"", {}},
      {"the folded piece is looked up", "Ŕéport ", {}, "\"Ŕéport\"", {"report"}},
      {"column clauses as in match_expr", "from:ann report ", {},
       "{sender} : \"ann\"* AND \"report\"", {"report"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Parsed p = parse(k.text, kNow, 0);
    std::vector<std::string> asked;
    auto lookup = [&](std::string_view w, bool) -> Result<Variants> {
      asked.emplace_back(w);
      return k.variants;
    };
    auto r = ranked_expr(lookup, p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, k.expr);
    EXPECT_EQ(asked, k.looked_up);
  }
}

TEST(SearchRankedExpr, RankingWordsAndLookupFailure) {
  const Parsed p = parse("Café de-Flore flo", kNow, 0);
  auto none = [](std::string_view, bool) -> Result<Variants> { return Variants{}; };
  auto r = ranked_expr(none, p);
  ASSERT_TRUE(r);
  const std::vector<Word> want = {
      {"cafe", {}, false}, {"de", {}, false}, {"flore", {}, false}, {"flo", {}, true}};
  EXPECT_EQ(r->second, want);

  auto failing = [](std::string_view, bool) -> Result<Variants> {
    return orvel_core::Err(Error(Error::Invalid{"vocabulary"}));
  };
  auto bad = ranked_expr(failing, parse("report", kNow, 0));
  EXPECT_FALSE(bad);
}

TEST(SearchSubjectScore, BestPieceOfEachWordAveraged) {
  struct Case {
    std::string_view name;
    std::string_view title;
    std::vector<Word> words;
    std::optional<float> want;
  };
  const std::vector<Case> cases = {
      {"every word exact", "Quarterly sales report", {{"sales"}, {"report"}}, 1.0f},
      {"one word missing", "Quarterly sales report", {{"sales"}, {"memo"}}, std::nullopt},
      {"prefix word", "Quarterly sales report", {{"rep", {}, true}}, 1.0f},
      {"not a prefix word", "Quarterly sales report", {{"rep"}}, std::nullopt},
      {"stem variant", "Quarterly sales report", {{"reporting", {{"report", Variant::Stem}}}},
       0.85f},
      {"spelling variant", "Quarterly sales report", {{"repart", {{"report", Variant::Spelling}}}},
       0.7f},
      {"mean", "Quarterly sales report",
       {{"sales"}, {"repart", {{"report", Variant::Spelling}}}}, 0.85f},
      {"folded title", "CAFÉ Straße", {{"cafe"}, {"strasse"}}, 1.0f},
      {"no words", "x", {}, std::nullopt},
      {"no title pieces", "--", {{"x"}}, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto got = subject_score(k.title, k.words);
    ASSERT_EQ(got.has_value(), k.want.has_value());
    if (got) {
      EXPECT_FLOAT_EQ(*got, *k.want);
    }
  }
}

TEST(SearchRankOrder, ScoreRankDateThenKeys) {
  auto rank = [](std::string a, std::string c, float score, double best, std::int64_t newest) {
    return Rank{a, c, "", "", std::nullopt, best, newest, score};
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<Rank> ranks = {
      rank("b", "1", 0.5f, -2, 10), rank("a", "2", 0.5f, -2, 10), rank("a", "1", 0.5f, -2, 10),
      rank("z", "9", 0.5f, -2, 20), rank("y", "9", 0.5f, -3, 0),  rank("x", "9", 0.9f, 0, 0),
      rank("w", "9", nan, 0, 0),    rank("v", "9", -nan, 0, 0),
  };
  const std::vector<Hit> want = {{"w", "9"}, {"x", "9"}, {"y", "9"}, {"z", "9"},
                                 {"a", "1"}, {"a", "2"}, {"b", "1"}, {"v", "9"}};
  EXPECT_EQ(rank_page(ranks, 0, 100), want);
  EXPECT_EQ(rank_page(ranks, 3, 2), (std::vector<Hit>{{"z", "9"}, {"a", "1"}}));
  EXPECT_TRUE(rank_page(ranks, 8, 5).empty());
  EXPECT_EQ(rank_order(ranks[0], ranks[0]), std::strong_ordering::equal);
}

TEST(SearchFold, PeopleFoldAndRangesFold) {
  struct Case {
    std::string_view in, want;
  };
  const std::vector<Case> people = {
      {"ÀÉÎÕÜ", "aeiou"}, {"Łódź", "lodz"},   {"Straße", "strasse"}, {"Æsir Œuvre", "aesir oeuvre"},
      {"Þór", "thor"},    {"e\u0301", "e"},   {"Ðđ", "dd"},          {"ŞșȚ", "sst"},
      {"ĦĴĶŴŶŹ", "hjkwyz"}, {"İ", "i"},       {"東京", "東京"},      {"Ω", "ω"},
  };
  for (const auto& k : people) {
    SCOPED_TRACE(k.in);
    EXPECT_EQ(people::fold(k.in), k.want);
  }
  struct One {
    char32_t in, want;
  };
  const std::vector<One> ones = {{U'É', U'e'}, {U'ÿ', U'y'}, {U'Ł', U'ł'}, {U'ð', U'ð'},
                                 {U'ß', U'ß'}, {U'æ', U'æ'}, {U'A', U'a'}, {0x130, U'i'}};
  for (const auto& k : ones) EXPECT_EQ(ranges_fold(k.in), k.want) << std::uint32_t(k.in);
}

}  // namespace search_test
}  // namespace orvel_store::search

namespace orvel_store::search {
namespace search_test {

using WordSet = std::set<std::string, std::less<>>;

TEST(SearchRows, OwnAddressesAndNameWords) {
  EXPECT_EQ(own_address_set({" Me@Example.COM ", "me@example.com", "\tOther@X.org", "İ@x"}),
            (WordSet{"i\u0307@x", "me@example.com", "other@x.org"}));
  EXPECT_TRUE(own_address_set({}).empty());

  struct Case {
    std::vector<std::string> names;
    WordSet want;
  };
  const std::vector<Case> cases = {
      {{"Ann Marie Lee"}, {}},
      {{"Łukasz"}, {"łukasz"}},
      {{"José Díaz"}, {"diaz", "jose"}},
      {{"Ann", "ann-lee", "Bob Ray Stone", ""}, {"ann", "lee"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.names.empty() ? "" : k.names.front());
    EXPECT_EQ(own_name_words(k.names), k.want);
  }
}

TEST(SearchRows, WaitingKeysAndVariants) {
  EXPECT_EQ(waiting_key("a1", "c9"), std::string("a1\x1f" "c9"));
  EXPECT_EQ(waiting_keys({{"a1", "c9", 5}, {"b\"", "c", 0}}), "[\"a1\\u001fc9\",\"b\\\"\\u001fc\"]");
  EXPECT_EQ(waiting_keys({}), "[]");
  EXPECT_EQ(variant_pairs({{"reports", Variant::Stem, 9}, {"repart", Variant::Spelling, 1}}),
            (Variants{{"reports", Variant::Stem}, {"repart", Variant::Spelling}}));
}

}  // namespace search_test
}  // namespace orvel_store::search

namespace orvel_store::search {
namespace search_test {

using Spans = std::vector<Span>;

TEST(SearchRanges, MergedPiecesAtWordStarts) {
  struct Case {
    std::string_view text;
    std::vector<std::string> terms;
    Spans want;
  };
  const std::vector<Case> cases = {
      {"Re: Report", {"rep"}, {{4, 7}}},
      {"café CAFÉ", {"cafe"}, {{0, 5}, {6, 11}}},
      {"re-order", {"order"}, {{3, 8}}},
      {"border", {"order"}, {}},
      {"東京東京", {"京"}, {{3, 6}, {9, 12}}},
      {"new york", {"new york", "york"}, {{0, 3}, {4, 8}}},
      {"newyork", {"new", "york"}, {{0, 3}}},
      {"ab ab", {"ab", "a"}, {{0, 2}, {3, 5}}},
      {"Zoë Ann", {"ann"}, {{5, 8}}},
      {"abc", {"---"}, {}},
      {"", {"a"}, {}},
      {"x", {}, {}},
      {"aaaa", {"aa"}, {{0, 2}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(ranges(k.text, k.terms), k.want);
  }
}

// Every span starts and ends on a character of the text, in order, inside it.
void expect_on_boundaries(std::string_view text, const Spans& spans) {
  std::uint64_t last = 0;
  for (const auto& [start, end] : spans) {
    EXPECT_LE(last, start);
    EXPECT_LE(start, end);
    ASSERT_LE(end, text.size());
    for (std::uint64_t at : {start, end}) {
      if (at < text.size()) {
        EXPECT_NE(static_cast<unsigned char>(text[at]) & 0xC0, 0x80) << at;
      }
    }
    last = start;
  }
}

TEST(SearchRanges, BytesOnCharacterBoundariesInEveryScript) {
  struct Case {
    std::string_view script, text;
    std::vector<std::string> terms;
    Spans merged;   // ranges
    Spans phrase;   // term_ranges of the first term
  };
  const std::vector<Case> cases = {
      {"Latin", "Hello World", {"world"}, {{6, 11}}, {{6, 11}}},
      {"accented", "Ærø Ñandú", {"nandu"}, {{6, 13}}, {{6, 13}}},
      {"unfolded letters", "Ærø Ñandú", {"ærø"}, {{0, 5}}, {{0, 5}}},
      {"sharp s stays", "Straße", {"strasse"}, {}, {}},
      {"dotted capital I", "İstanbul", {"istanbul"}, {{0, 9}}, {{0, 9}}},
      {"Greek", "Σοφία Σοφία", {"σοφία"}, {{0, 10}, {11, 21}}, {{0, 10}, {11, 21}}},
      {"Japanese", "東京タワー", {"タワー"}, {{6, 15}}, {{6, 15}}},
      {"Korean", "서울 시청", {"시청"}, {{7, 13}}, {{7, 13}}},
      {"Chinese inside a run", "我爱北京", {"北京"}, {{6, 12}}, {{6, 12}}},
      {"emoji before a word", "🎉party time", {"party"}, {{4, 9}}, {{4, 9}}},
      {"emoji with a selector", "I ❤️ NY", {"ny"}, {{9, 11}}, {{9, 11}}},
      {"an emoji term has no piece", "🎉 party", {"🎉"}, {}, {}},
      {"Hebrew", "שלום עולם", {"עולם"}, {{9, 17}}, {{9, 17}}},
      {"Arabic", "مرحبا بالعالم", {"مرحبا"}, {{0, 10}}, {{0, 10}}},
      {"right to left after Latin", "hello שלום", {"hello שלום"}, {{0, 5}, {6, 14}}, {{0, 14}}},
      {"a combining mark ends the piece", "cafe\u0301 noir", {"cafe", "noir"}, {{0, 4}, {7, 11}},
       {{0, 4}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.script);
    const auto merged = ranges(k.text, k.terms);
    EXPECT_EQ(merged, k.merged);
    expect_on_boundaries(k.text, merged);
    const auto phrase = term_ranges(k.text, k.terms.front());
    EXPECT_EQ(phrase, k.phrase);
    expect_on_boundaries(k.text, phrase);
  }
}

TEST(SearchRanges, PhrasesInOrder) {
  struct Case {
    std::string_view text, term;
    Spans want;
  };
  const std::vector<Case> cases = {
      {"Meet in New-York today", "new york", {{8, 16}}},
      {"newyork", "new york", {}},
      {"new yorkshire", "new york", {{0, 8}}},
      {"anew york", "new york", {}},
      {"東京都", "東京", {{0, 6}}},
      {"東京都", "東 京", {{0, 6}}},
      {"new  ,; york and new york", "new york", {{0, 12}, {17, 25}}},
      {"new", "new york", {}},
      {"ab ab ab", "ab ab", {{0, 5}, {3, 8}}},
      {"Café crème", "cafe creme", {{0, 12}}},
      {"anything", "...", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(term_ranges(k.text, k.term), k.want);
  }
  EXPECT_EQ(phrase_ranges("new york, york", {"york", "new york"}),
            (Spans{{4, 8}, {10, 14}, {0, 8}}));
}

}  // namespace search_test
}  // namespace orvel_store::search
