#include "orvel_core/know_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_core::know_text {
namespace {

std::vector<std::string> sentence_texts(std::string_view text) {
  std::vector<std::string> out;
  for (const Sentence& s : sentences(text)) out.emplace_back(text.substr(s.start, s.end - s.start));
  return out;
}

TEST(KnowText, WordsOf) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Word> words;
  };
  const std::vector<Case> cases = {
      {"apostrophe and hyphen split",
       "Don't re-send it!",
       {{"don", 0, 3}, {"t", 4, 5}, {"re", 6, 8}, {"send", 9, 13}, {"it", 14, 16}}},
      {"byte offsets past multi-byte letters",
       "Caf\u00E9 \u00DCber",
       {{"caf\u00E9", 0, 5}, {"\u00FCber", 6, 11}}},
      {"dotted capital I loses its dot", "\u0130stanbul", {{"istanbul", 0, 9}}},
      {"underscore, period and at sign separate",
       "ann_lee@mail.example",
       {{"ann", 0, 3}, {"lee", 4, 7}, {"mail", 8, 12}, {"example", 13, 20}}},
      {"digits and fractions are word characters",
       "A4 \u00BD 3rd",
       {{"a4", 0, 2}, {"\u00BD", 3, 5}, {"3rd", 6, 9}}},
      {"non-breaking space separates", "a\u00A0b", {{"a", 0, 1}, {"b", 3, 4}}},
      {"no word characters", " -- !? ", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(words_of(c.text), c.words);
  }
}

TEST(KnowText, WordJsonForm) {
  EXPECT_EQ(json::to_text(Word{"hi", 0, 2}), R"({"text":"hi","start":0,"end":2})");
}

TEST(KnowText, Fold) {
  struct Case {
    char32_t in;
    char32_t out;
  };
  const std::vector<Case> cases = {
      {0xC9, 'e'},  {0xD8, 'o'},  {0xC7, 'c'},    {0xE0, 'a'},  {0xE5, 'a'},  {0xEF, 'i'},
      {0xF1, 'n'},  {0xF6, 'o'},  {0xF8, 'o'},    {0xFC, 'u'},  {0xFD, 'y'},  {0xFF, 'y'},
      {0x178, 'y'}, {'Q', 'q'},   {0xDF, 0xDF},   {0xE6, 0xE6}, {0xC6, 0xE6}, {0xF0, 0xF0},
      {0xFE, 0xFE}, {0xF7, 0xF7}, {0x101, 0x101}, {0x130, 'i'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.in));
    EXPECT_EQ(fold(c.in), c.out);
  }
}

TEST(KnowText, Sentences) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> sentences;
  };
  const std::vector<Case> cases = {
      {"title", "Dr. Smith arrived. He left.", {"Dr. Smith arrived.", "He left."}},
      {"decimal point", "The total is 3.50 today. Thanks", {"The total is 3.50 today.", "Thanks"}},
      {"e.g.", "Bring snacks, e.g. fruit. Then go.", {"Bring snacks, e.g. fruit.", "Then go."}},
      {"i.e.", "Use it, i.e. now. Ok", {"Use it, i.e. now.", "Ok"}},
      {"initials", "J. R. Smith called.", {"J. R. Smith called."}},
      {"initial beyond ASCII", "Ask \u00C9. Martin today. Ok", {"Ask \u00C9. Martin today.", "Ok"}},
      {"other titles",
       "Mrs. Lee and Mr. Roe live on St. James. Yes",
       {"Mrs. Lee and Mr. Roe live on St. James.", "Yes"}},
      {"numbered list", "1. First\n2. Second", {"1. First", "2. Second"}},
      {"indented numbered list",
       "Steps:\n  10) Plug in\n\t11. Switch on",
       {"Steps:", "10) Plug in", "11. Switch on"}},
      {"dashed list", "Intro:\n- one\n- two", {"Intro:", "- one", "- two"}},
      {"starred and bulleted list", "Intro\n* one\n\u2022 two", {"Intro", "* one", "\u2022 two"}},
      {"a bullet needs a space", "Intro\n*one", {"Intro\n*one"}},
      {"single line feed runs on", "Line one\nline two", {"Line one\nline two"}},
      {"blank line", "One\n\nTwo", {"One", "Two"}},
      {"blank line holding spaces", "One\n \t\nTwo", {"One", "Two"}},
      {"quote stays with its sentence",
       "He said \"Stop.\" Then he left.",
       {"He said \"Stop.\"", "Then he left."}},
      {"closing brackets and curly quotes",
       "(Really?) Yes! \u201CFine.\u201D Ok.\u2019 End",
       {"(Really?)", "Yes!", "\u201CFine.\u201D", "Ok.\u2019", "End"}},
      {"terminators glued to text", "Wait!Really?", {"Wait!Really?"}},
      {"version number", "Version 1.2 is out", {"Version 1.2 is out"}},
      {"run of terminators", "Really?! Yes.", {"Really?!", "Yes."}},
      {"ellipsis", "Wait... what", {"Wait...", "what"}},
      {"number ending a sentence", "Call me at 5. Then go.", {"Call me at 5.", "Then go."}},
      {"list number needs a following space", "1.5 cups", {"1.5 cups"}},
      {"a lone period at line start", "Hi\n. next", {"Hi\n. next"}},
      {"Unicode whitespace after a period", "One.\u00A0Two.\u3000", {"One.", "Two."}},
      {"surrounding whitespace trimmed", "  \n Hello there.  \n\n", {"Hello there."}},
      {"empty", "", {}},
      {"whitespace only", " \n\t\u2028 ", {}},
      {"terminators only", "...", {"..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sentence_texts(c.text), c.sentences);
  }
}

TEST(KnowText, SentenceRangesAreTrimmedAndOrdered) {
  const std::string text = " \u00A0Hi there!  How are you?\n\n - fine\n";
  const std::vector<Sentence> got = sentences(text);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (Sentence{3, 12}));
  std::size_t last = 0;
  for (const Sentence& s : got) {
    EXPECT_LT(s.start, s.end);
    EXPECT_LE(last, s.start);
    last = s.end;
  }
}

TEST(KnowText, Written) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t start;
    std::size_t end;
    std::string out;
  };
  const std::string whole = "Line one\nline two";
  const std::vector<Case> cases = {
      {"line feed collapsed", whole, 0, whole.size(), "Line one line two"},
      {"runs collapsed, ends trimmed", "  a \t\n b \u00A0\u00A0c  ", 0, 16, "a b c"},
      {"sub-range", "Hello big world", 6, 9, "big"},
      {"reversed", "abc", 2, 1, ""},
      {"empty range", "abc", 1, 1, ""},
      {"past the text", "abc", 0, 4, ""},
      {"start off a boundary", "\u00E9t\u00E9", 1, 3, ""},
      {"end off a boundary", "\u00E9t\u00E9", 0, 4, ""},
      {"whitespace only", "   ", 0, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(c.text, c.start, c.end), c.out);
  }
}

TEST(KnowText, Cut) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"at a word boundary", "hello world", 8, "hello\u2026"},
      {"inside a word", "hello world", 5, "hell\u2026"},
      {"exactly max", "hello", 5, "hello"},
      {"shorter", "hi", 50, "hi"},
      {"characters, not bytes", "h\u00E9llo w\u00F6rld", 8, "h\u00E9llo\u2026"},
      {"multi-byte text that fits", "\u00E9\u00E9\u00E9", 3, "\u00E9\u00E9\u00E9"},
      {"trailing whitespace dropped", "ab   cd", 6, "ab\u2026"},
      {"space just before the cut", "abcd efgh", 6, "abcd\u2026"},
      {"max one", "ab", 1, "\u2026"},
      {"max zero", "ab", 0, "\u2026"},
      {"empty text", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut(c.text, c.max), c.out);
  }
}

TEST(KnowText, OwnText) {
  struct Case {
    const char* name;
    std::string text;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"attribution", "Sure, see you then.\n\nOn Mon, 3 Jun 2024, Ann wrote:\n> Are we on?",
       "Sure, see you then."},
      {"attribution over two lines", "Thanks!\nOn Mon, 3 Jun 2024 at 10:00,\nAnn Lee wrote:\n> hi",
       "Thanks!"},
      {"attribution over two lines at the top", "On Mon,\nAnn wrote:\n> hi", ""},
      {"quoted lines dropped", "ok\n> quoted\nmore", "ok\nmore"},
      {"indented quote", "ok\n   > quoted\nmore", "ok\nmore"},
      {"header block", "Fine.\n\nFrom: Ann\nSent: Monday\nTo: Bob", "Fine."},
      {"header block with a date", "From: Ann\nTo: Bob\nDate: Monday\nhi", ""},
      {"From line after a non-empty line", "Fine.\nFrom: Ann\nSent: Monday",
       "Fine.\nFrom: Ann\nSent: Monday"},
      {"Sent line too far down",
       "Fine.\n\nFrom: Ann\nTo: Bob\nCc: Cy\nSubject: x\nX: y\nSent: Monday",
       "Fine.\n\nFrom: Ann\nTo: Bob\nCc: Cy\nSubject: x\nX: y\nSent: Monday"},
      {"Sent needs its space", "Fine.\n\nFrom: Ann\nSent:Monday",
       "Fine.\n\nFrom: Ann\nSent:Monday"},
      {"signature separator", "Hi\n-- \nAnn\nPhone", "Hi"},
      {"dashes that are not a separator", "Hi\n---\nAnn", "Hi\n---\nAnn"},
      {"forwarded original", "See below\n  -----Original Message-----\nFrom: x", "See below"},
      {"wrote line alone", "Ann wrote:\nhello", "Ann wrote:\nhello"},
      {"case-sensitive", "ok\non Mon, Ann wrote:\nmore", "ok\non Mon, Ann wrote:\nmore"},
      {"lines kept untrimmed, carriage returns kept", "  ok\r\n> q\r\nmore\r\n", "  ok\r\nmore"},
      {"blank lines kept inside", "a\n\n\nb\n\n", "a\n\n\nb"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(own_text(c.text), c.out);
  }
}

TEST(KnowText, ContentWords) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"question", "What did Anna say about the budget in 2024?", {"anna", "budget", "2024"}},
      {"at most twelve distinct",
       "alpha beta gamma delta alpha epsilon zeta eta theta iota kappa lambda mu nu xi",
       {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota", "kappa",
        "lambda", "mu"}},
      {"single characters other than digits", "x 5 y \u00E9 7", {"5", "7"}},
      {"contractions", "Don't you know where it's kept?", {"kept"}},
      {"lower-cased and deduplicated", "Budget BUDGET budget Caf\u00C9", {"budget", "caf\u00E9"}},
      {"stop words only", "when is the email", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(content_words(c.text), c.words);
  }
}

}  // namespace
}  // namespace orvel_core::know_text
