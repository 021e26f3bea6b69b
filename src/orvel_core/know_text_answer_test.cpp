#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel_core/know_text.hpp"
#include "orvel_core/unicode.hpp"

namespace orvel_core::know_text {
namespace {

using Terms = std::vector<std::string>;

TEST(KnowAnswer, Want) {
  struct Case {
    std::string question;
    Want want;
  };
  const std::vector<Case> cases = {
      {"When is the dentist?", Want::When},
      {"What time does it start?", Want::When},
      {"what day is the party", Want::When},
      {"What date works?", Want::When},
      {"What is the address?", Want::Other},
      {"Where do we meet?", Want::Where},
      {"Who sent the invoice?", Want::Who},
      {"Whose car is it?", Want::Who},
      {"How much was the invoice?", Want::Amount},
      {"How many people paid?", Want::Amount},
      {"Did we stay in budget?", Want::Amount},
      {"How many tickets are left?", Want::Count},
      {"How long is the flight?", Want::Other},
      {"Did Sam reply?", Want::YesNo},
      {"Should I go?", Want::YesNo},
      {"Tell me about Sam", Want::Other},
      {"", Want::Other},
      {"?!", Want::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    EXPECT_EQ(want(c.question), c.want);
  }
}

TEST(KnowAnswer, Shape) {
  struct Case {
    std::string text;
    Want want;
    bool shaped;
  };
  const std::vector<Case> cases = {
      {"See you Tuesday at 5", Want::When, true},
      {"Lunch at 12:30 works", Want::When, true},
      {"Call me at 5pm", Want::When, true},
      {"Call me 5 p.m. sharp", Want::When, true},
      {"It's on the 3rd", Want::When, true},
      {"Back tomorrow", Want::When, true},
      {"In March, maybe", Want::When, true},
      {"We may go", Want::When, false},
      {"Due May 5", Want::When, true},
      {"5 May works", Want::When, true},
      {"Room 13 at 14", Want::When, false},
      {"I have 5 amazing ideas", Want::When, false},
      {"Meet at Central Station", Want::Where, true},
      {"Meet at Central", Want::Where, true},
      {"Meet at Monday", Want::Where, false},
      {"Meet at noon", Want::Where, false},
      {"at the office", Want::Where, true},
      {"Lunch near \u00C9toile", Want::Where, true},
      {"Ask Maria about it", Want::Who, true},
      {"I will ask", Want::Who, false},
      {"Then I will ask", Want::Who, false},
      {"Maria", Want::Who, false},
      {"See you on Friday", Want::Who, false},
      {"ask \u00C9lodie", Want::Who, true},
      {"It was $40", Want::Amount, true},
      {"It was $ 40", Want::Amount, false},
      {"That is \u20AC12 each", Want::Amount, true},
      {"Only \u00A35", Want::Amount, true},
      {"Rent is 1200 eur", Want::Amount, true},
      {"Up 5% this year", Want::Amount, true},
      {"You paid about 30 last week", Want::Amount, true},
      {"You paid for it last week, 30", Want::Amount, false},
      {"There were twelve", Want::Count, true},
      {"We were 3rd", Want::Count, false},
      {"Seats: 40", Want::Count, true},
      {"Tuesday at 5", Want::YesNo, false},
      {"Tuesday at 5", Want::Other, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shape(c.text, c.want), c.shaped);
  }
}

TEST(KnowAnswer, Hits) {
  struct Case {
    const char* name;
    std::string text;
    Terms terms;
    std::size_t hits;
  };
  const std::vector<Case> cases = {
      {"a term counts once", "Budgets are tight", {"budget", "budget"}, 1},
      {"the same term folded twice", "Budget", {"budget", "BUDGET"}, 1},
      {"prefix of a long term", "Meeting notes", {"meet"}, 1},
      {"plural ending", "Cats", {"cat"}, 1},
      {"other endings", "boxes, walked, going", {"box", "walk", "go"}, 3},
      {"short term is no prefix", "Catalog", {"cat"}, 0},
      {"accents folded", "R\u00E9sum\u00E9 attached", {"resume"}, 1},
      {"accented term", "resume attached", {"r\u00C9sum\u00E9"}, 1},
      {"numbers match whole words", "Invoice 2024", {"202"}, 0},
      {"numbers take no ending", "2024s", {"2024"}, 0},
      {"number", "Invoice 2024", {"2024"}, 1},
      {"several distinct terms", "Anna sent the budget", {"anna", "budget", "invoice"}, 2},
      {"empty terms skipped", "anything", {"", ""}, 0},
      {"no terms", "anything", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hits(c.text, c.terms), c.hits);
  }
}

// The passage picking written out window by window over the public
// operations, to hold the faster implementation to.
std::optional<std::pair<std::string, float>> plain_best_passage(std::string_view text,
                                                                const Terms& terms, Want w,
                                                                std::size_t max) {
  const std::vector<Sentence> s = sentences(text);
  if (s.empty() || hits(text, terms) == 0) return std::nullopt;
  std::vector<bool> shaped;
  for (const Sentence& x : s) shaped.push_back(shape(text.substr(x.start, x.end - x.start), w));
  std::optional<std::pair<std::string, std::size_t>> best;
  std::size_t best_n = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    for (std::size_t n = 1; n <= 3 && k + n <= s.size(); ++n) {
      std::string p = written(text, s[k].start, s[k + n - 1].end);
      if (unicode::count_chars(p) > max) continue;
      bool any = false;
      for (std::size_t j = k; j < k + n; ++j) any = any || shaped[j];
      const std::size_t score = 2 * hits(p, terms) + (any ? 1 : 0);
      if (!best || score > best->second || (score == best->second && n < best_n)) {
        best.emplace(std::move(p), score);
        best_n = n;
      }
    }
  }
  if (!best) {
    for (std::size_t k = 0; k < s.size(); ++k) {
      std::string p = written(text, s[k].start, s[k].end);
      const std::size_t score = 2 * hits(p, terms) + (shaped[k] ? 1 : 0);
      if (!best || score > best->second) best.emplace(std::move(p), score);
    }
  }
  return std::pair{cut(best->first, max), static_cast<float>(best->second) * 0.5F};
}

TEST(KnowAnswer, BestPassage) {
  struct Case {
    const char* name;
    std::string text;
    Terms terms;
    Want want;
    std::size_t max;
    std::optional<std::pair<std::string, float>> passage;
  };
  const std::vector<Case> cases = {
      {"no sentences", " \n ", {"budget"}, Want::Other, 600, std::nullopt},
      {"no hits", "Nothing to see here. Move on.", {"budget"}, Want::Other, 600, std::nullopt},
      {"single sentence over a tie of two",
       "The budget is final. Thanks all. See you.",
       {"budget"},
       Want::Other,
       600,
       std::pair{std::string("The budget is final."), 1.0F}},
      {"a window joins two hits",
       "The budget is final.\n\nAnna signed it. Bye.",
       {"budget", "anna"},
       Want::Other,
       600,
       std::pair{std::string("The budget is final. Anna signed it."), 2.0F}},
      {"the wanted shape adds a half",
       "The review moved. The review is on Tuesday at 5. Ok.",
       {"review"},
       Want::When,
       600,
       std::pair{std::string("The review is on Tuesday at 5."), 1.5F}},
      {"windows longer than max are passed over",
       "The budget is final. Anna signed it.",
       {"budget", "anna"},
       Want::Other,
       25,
       std::pair{std::string("The budget is final."), 1.0F}},
      {"nothing fits: the best sentence, cut",
       "Our whole budget for the trip is final now. Thanks to all of you.",
       {"budget"},
       Want::Other,
       12,
       std::pair{std::string("Our whole\u2026"), 1.0F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(best_passage(c.text, c.terms, c.want, c.max), c.passage);
    EXPECT_EQ(plain_best_passage(c.text, c.terms, c.want, c.max), c.passage);
  }
}

TEST(KnowAnswer, BestPassageAgreesWithWindowByWindow) {
  const std::vector<std::string> texts = {
      "Hi Bob,\n\nThe invoice for March is attached. It comes to $420, payable by Friday.\n"
      "Let me know if the budget holds!\n- Anna\n- Tom\n\nThanks, e.g. for the review. Dr. Lee "
      "agreed.",
      "Meeting moved to 3:30pm. Room 12 at the Central Station office. Bring the invoices?\n"
      "1. Agenda\n2. Budget review\n3. Anything else...",
      "R\u00E9sum\u00E9s are in.\u00A0Anna\u2019s r\u00E9sum\u00E9 is best! \u201CHire her.\u201D "
      "Ok.",
      "meet meet meet. meeting. meets! Met? Meeting at 5 p.m. tomorrow.",
  };
  const std::vector<Terms> term_sets = {{"invoice", "budget"},
                                        {"meet", "anna"},
                                        {"resume"},
                                        {"2", "12", "review", "march", "anything"}};
  const Want wants[] = {Want::When, Want::Where, Want::Who, Want::Amount, Want::Count, Want::Other};
  for (const std::string& text : texts) {
    for (const Terms& terms : term_sets) {
      for (const Want w : wants) {
        for (const std::size_t max : {0, 10, 30, 60, 600}) {
          SCOPED_TRACE(text + " / " + terms[0] + " / " + std::to_string(static_cast<int>(w)) +
                       " / " + std::to_string(max));
          EXPECT_EQ(best_passage(text, terms, w, max), plain_best_passage(text, terms, w, max));
        }
      }
    }
  }
}

TEST(KnowAnswer, AnswerSentence) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    Terms terms;
    Want want;
    std::optional<std::pair<std::size_t, std::string>> answer;
  };
  const std::string long_sentence = "The meeting " + std::string(300, 'x') + " ends.";
  const std::string long_word = "Meeting" + std::string(300, 'x');
  const std::vector<Case> cases = {
      {"the shaped sentence of the second text",
       {"Where do we meet?", "Let's meet at Central Station. See you there."},
       {"meet"},
       Want::Where,
       std::pair{std::size_t{1}, std::string("Let's meet at Central Station.")}},
      {"ties keep the earlier text",
       {"The budget is done.", "The budget is late."},
       {"budget"},
       Want::Other,
       std::pair{std::size_t{0}, std::string("The budget is done.")}},
      {"the sentence after a hit can win on its shape",
       {"Ask about the party. It is on Friday at 8."},
       {"party"},
       Want::When,
       std::pair{std::size_t{0}, std::string("It is on Friday at 8.")}},
      {"more hits win",
       {"Anna called.", "Anna sent the\nbudget."},
       {"anna", "budget"},
       Want::Other,
       std::pair{std::size_t{1}, std::string("Anna sent the budget.")}},
      {"written on one line and cut",
       {long_sentence},
       {"meeting"},
       Want::Other,
       std::pair{std::size_t{0}, std::string("The meeting\u2026")}},
      {"a long word cut inside",
       {long_word},
       {"meeting"},
       Want::Other,
       std::pair{std::size_t{0}, "Meeting" + std::string(232, 'x') + "\u2026"}},
      {"no hits", {"Nothing here."}, {"budget"}, Want::Other, std::nullopt},
      {"no terms", {"Budget here."}, {}, Want::Other, std::nullopt},
      {"no texts", {}, {"budget"}, Want::Other, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer_sentence(c.texts, c.terms, c.want), c.answer);
  }
}

TEST(KnowAnswer, AsksSentence) {
  struct Case {
    std::string sentence;
    bool asks;
  };
  const std::vector<Case> cases = {
      {"Can you send the file", true},
      {"  Is it done?  ", true},
      {"Thanks!", false},
      {"Best regards", false},
      {"Please", true},
      {"Kind of you, please call", true},
      {"Thanks, please call", false},
      {"Let me know.", true},
      {"lmk", true},
      {"What do you think", true},
      {"Any update on this", true},
      {"Get back to me soon", true},
      {"I can send you the file", false},
      {"Let me think", false},
      {"ok", false},
      {"", false},
      {" \n ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sentence);
    EXPECT_EQ(asks_sentence(c.sentence), c.asks);
  }
}

TEST(KnowAnswer, Asks) {
  struct Case {
    std::string text;
    bool asks;
  };
  const std::vector<Case> cases = {
      {"Thanks for the notes. Can you send the slides", true},
      {"All done. Cheers", false},
      {"Thanks.\n> Can you come?", false},
      {"Done.\n\nOn Mon, Ann wrote:\nCould you check?", false},
      {"See below.\nIs it right?", true},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(asks(c.text), c.asks);
  }
}

TEST(KnowAnswer, ClockTests) {
  struct HourCase {
    std::string word;
    bool hour;
  };
  const std::vector<HourCase> hours = {
      {"1", true},   {"12", true}, {"007", true}, {"00000000000000000012", true}, {"0", false},
      {"13", false}, {"", false},  {"1a", false}, {"4294967297", false},
  };
  for (const HourCase& c : hours) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(hour(c.word), c.hour);
  }

  struct ClockCase {
    std::string word;
    std::string text;
    std::size_t pos;
    std::optional<std::size_t> end;
  };
  const std::vector<ClockCase> clocks = {
      {"12", "12:30", 2, 5},
      {"5", "5:30pm", 1, 4},
      {"99", "99:99 x", 2, 5},
      {"12", "12:305", 2, std::nullopt},
      {"123", "123:30", 3, std::nullopt},
      {"9", "9:3", 1, std::nullopt},
      {"ab", "ab:30", 2, std::nullopt},
      {"5", "5", 1, std::nullopt},
      {"5", "5 :30", 1, std::nullopt},
      {"5", "5", 7, std::nullopt},
  };
  for (const ClockCase& c : clocks) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(clock_end(c.word, c.text, c.pos), c.end);
  }

  struct AmpmCase {
    std::string text;
    std::size_t pos;
    std::optional<std::size_t> end;
  };
  const std::vector<AmpmCase> markers = {
      {"5 pm", 1, 4},
      {"5 PM.", 1, 4},
      {"5 p.m.", 1, 6},
      {"5pm", 1, 3},
      {"5\u00A0am!", 1, 5},
      {"5 p.m. sharp", 1, 6},
      {"5 p.m", 1, std::nullopt},
      {"5 amazing", 1, std::nullopt},
      {"5 a", 1, std::nullopt},
      {"5 p.m.x", 1, std::nullopt},
      {"5 pm\u00E9", 1, std::nullopt},
      {"5", 9, std::nullopt},
  };
  for (const AmpmCase& c : markers) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ampm_end(c.text, c.pos), c.end);
  }

  struct FusedCase {
    std::string word;
    bool fused;
  };
  const std::vector<FusedCase> fused = {
      {"10am", true},  {"5pm", true},  {"12pm", true}, {"05am", true},   {"13pm", false},
      {"5pmx", false}, {"0am", false}, {"am", false},  {"123pm", false}, {"5", false},
  };
  for (const FusedCase& c : fused) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(fused_ampm(c.word), c.fused);
  }
}

}  // namespace
}  // namespace orvel_core::know_text
