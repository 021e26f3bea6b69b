// The index's vocabulary: the stem and spelling variants of search words, on
// a profile whose mail went through the ingest road into the index, and a
// ranked search that finds mail through a variant.

#include <gtest/gtest.h>

#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/intent.hpp"
#include "orvel_store/search.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace {

using orvel_source::Change;
using orvel_source::ChangePage;
using orvel_source::PageEnd;
using search::Variant;
using search::Variants;

constexpr std::int64_t kVocabNow = 1765000000000;

struct VocabProfile : testing::StartedProfile {
  VocabProfile()
      : StartedProfile(
            "INSERT INTO accounts VALUES('acct','Account','imap','Anna Smith','me@home.org',0,"
            "'folders',1);"
            "INSERT INTO collections VALUES('acct','acct:inbox','Inbox','inbox');") {
    auto r = s.enable_projection(0);
    EXPECT_TRUE(r) << r.error().message();
  }
  // One message a text, each in a conversation of its own, all indexed.
  void mail(const std::vector<std::string>& texts) {
    std::vector<Change> changes;
    for (const auto& text : texts) {
      const std::string n = std::to_string(++next);
      const std::string conv = "acct:c" + n;
      changes.push_back(testing::conversation(conv, "Note " + n, kVocabNow - next * 1000));
      auto e = testing::entry("acct:e" + n, conv, kVocabNow - next * 1000, {"acct:inbox"});
      e.author = {"Ann Lee", std::string("ann@acme.test")};
      e.preview = text;
      changes.push_back(Change::Entry{std::move(e)});
    }
    auto r =
        s.intake().ingest_page("acct", "main", ChangePage{std::move(changes), PageEnd::More{"c"}});
    ASSERT_TRUE(r) << r.error().message();
    for (;;) {
      auto left = s.searcher().index_dirty(1000);
      ASSERT_TRUE(left) << left.error().message();
      if (*left == 0) break;
    }
  }
  int next = 0;
};

Variants variants_of(Store& s, std::string_view word, bool prefix) {
  auto v = s.searcher().term_variants(word, prefix);
  EXPECT_TRUE(v) << v.error().message();
  return v ? *v : Variants{};
}

TEST(TermVariants, StemsAndSpellings) {
  VocabProfile p;
  p.mail({"the meeting is moved", "two meets a week", "a meerkat", "receipt attached",
          "budget draft", "budget review", "budget lunch", "budgat typo", "parties tonight",
          "the report"});
  struct Case {
    const char* name;
    std::string word;
    bool prefix;
    Variants want;
  };
  const std::vector<Case> cases = {
      {"terms of the same stem", "meetings", false,
       {{"meeting", Variant::Stem}, {"meets", Variant::Stem}}},
      {"the word folded first", "MEETINGS", false,
       {{"meeting", Variant::Stem}, {"meets", Variant::Stem}}},
      {"a stem ending in y", "party", false, {{"parties", Variant::Stem}}},
      {"a rare word's spelling", "reciept", false, {{"receipt", Variant::Spelling}}},
      {"two edits for a long word", "reportings", false, {{"report", Variant::Stem}}},
      {"a word being typed against the terms' beginnings", "reciep", true,
       {{"receipt", Variant::Spelling}}},
      {"a common word has no spellings", "budget", false, {}},
      {"a rare word still has them, the more common first", "budgit", false,
       {{"budget", Variant::Spelling}, {"budgat", Variant::Spelling}}},
      {"a common word being typed", "budg", true, {}},
      {"a term the typed word begins is no variant", "recei", true, {}},
      {"three characters are too short", "mee", false, {}},
      {"folded to three characters", "\u00C9t\u00E9", false, {}},
      {"empty", "", false, {}},
      {"nothing near", "zzzzzz", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(variants_of(p.s, c.word, c.prefix), c.want);
  }
}

TEST(TermVariants, AtMostEight) {
  VocabProfile p;
  std::vector<std::string> texts;
  for (char c = 'b'; c <= 'k'; ++c) texts.push_back(std::string("kapp") + c);
  texts.push_back("kappb again");  // the most common spelling leads
  p.mail(texts);
  EXPECT_EQ(variants_of(p.s, "kappa", false),
            (Variants{{"kappb", Variant::Spelling}, {"kappc", Variant::Spelling},
                      {"kappd", Variant::Spelling}, {"kappe", Variant::Spelling},
                      {"kappf", Variant::Spelling}, {"kappg", Variant::Spelling},
                      {"kapph", Variant::Spelling}, {"kappi", Variant::Spelling}}));
}

TEST(TermVariants, ReadOnlyStoresAndAMissingIndex) {
  VocabProfile p;
  p.mail({"the meeting is moved"});
  auto reader = Store::open(p.tmp.path(), false);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(variants_of(*reader, "meetings", false), (Variants{{"meeting", Variant::Stem}}));
  // Asked again, the vocabulary table is already there.
  EXPECT_EQ(variants_of(*reader, "meetings", false), (Variants{{"meeting", Variant::Stem}}));

  p.run("DROP TABLE mail_fts;");
  EXPECT_EQ(variants_of(p.s, "meetings", false), Variants{});
}

TEST(TermVariants, ARankedSearchFindsThroughAVariant) {
  VocabProfile p;
  p.mail({"the meeting is moved", "lunch on friday"});
  intent::Cache cache;
  ASSERT_TRUE(cache.refresh(p.s, kVocabNow));
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"meetings", {"acct:c1"}},   // a stem
      {"meetinq", {"acct:c1"}},    // a spelling
      {"meetings lunch", {}},      // every word must match
      {"lunches", {"acct:c2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto found = p.s.searcher().search_all_with(search::parse(c.text, kVocabNow, 0), "@live", kVocabNow, cache);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_TRUE(found->ranked);
    std::vector<std::string> got;
    for (const auto& h : found->hits) got.push_back(h.conversation);
    EXPECT_EQ(got, c.want);
  }
  // The plain search has no variants.
  auto plain = p.s.searcher().search_all(search::parse("meetings", kVocabNow, 0), "@live", kVocabNow);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->hits.empty());
}

}  // namespace
}  // namespace orvel_store
