#pragma once

// Plain-text analysis behind questions over mail, without any language model:
// words, sentences, letter folding, a message's own lines, the content words of
// a question, and on top of them the kind of answer a question wants, the
// shape of such answers, term hits, passage and sentence picking, and whether a
// message asks something of its reader. Tuned for English mail.
//
// Texts are UTF-8; positions are byte offsets on character boundaries. Every
// operation is a pure function of its arguments: no state, no failure, any
// thread. Results never point into the arguments.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_core/json/describe.hpp"

namespace orvel_core::know_text {

// One word: a maximal run of alphanumeric characters, lower-cased.
struct Word {
  std::string text;
  std::size_t start = 0;  // byte offset of its first character
  std::size_t end = 0;    // byte offset just past its last character
  bool operator==(const Word&) const = default;
};
ORVEL_RECORD(Word, text, start, end)

// A sentence as a byte range of the analysed text: start < end, and the range
// neither begins nor ends with whitespace.
struct Sentence {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const Sentence&) const = default;
};
ORVEL_RECORD(Sentence, start, end)

// The kind of answer a question wants.
enum class Want : std::uint8_t { When, Where, Who, Amount, Count, YesNo, Other };
BOOST_DESCRIBE_ENUM(Want, When, Where, Who, Amount, Count, YesNo, Other)

// ---- analysis of one text ------------------------------------------------

// The words of the text in order.
std::vector<Word> words_of(std::string_view text);

// Lower-cases c and strips the accent of a Latin-1 letter ("É" gives "e";
// "ß", "æ", "ð" and "þ" stay).
char32_t fold(char32_t c);

// The sentences of the text in order; every one is non-empty.
std::vector<Sentence> sentences(std::string_view text);

// The range [start, end) as one line: no whitespace at either end, every run
// of whitespace inside made one space. Empty when the range is empty, reversed,
// past the text or off a character boundary.
std::string written(std::string_view text, std::size_t start, std::size_t end);

// The text when it has at most max characters; otherwise its first max - 1
// characters cut back to before their last whitespace, with "…" appended.
std::string cut(std::string_view text, std::size_t max);

// The message's own lines: quoted lines are left out, and so is everything from
// an attribution of quoted earlier mail or a signature separator on.
std::string own_text(std::string_view text);

// At most 12 distinct content words of a question, in order of first
// appearance: no stop words, no single characters other than digits.
std::vector<std::string> content_words(std::string_view question);

// ---- questions and answers -----------------------------------------------

// The kind of answer the question wants.
Want want(std::string_view question);

// Whether the text holds something of the wanted kind (never for YesNo and
// Other).
bool shape(std::string_view text, Want want);

// How many distinct terms, folded, occur among the text's folded words; a term
// of more than 3 characters also matches as a prefix, any other non-numeric
// term with an "s", "es", "ed" or "ing" ending.
std::size_t hits(std::string_view text, std::span<const std::string> terms);

// The best passage of one to three consecutive sentences of the text, cut to
// max characters, with its score: the number of distinct hits, plus 0.5 when
// the passage has the wanted shape. None without sentences or without hits.
std::optional<std::pair<std::string, float>> best_passage(std::string_view text,
                                                          std::span<const std::string> terms,
                                                          Want want, std::size_t max);

// The best answering sentence over all texts: the index of its text in the
// list and the sentence as one line, cut to 240 characters.
std::optional<std::pair<std::size_t, std::string>> answer_sentence(
    std::span<const std::string> texts, std::span<const std::string> terms, Want want);

// Whether the message's own text asks something of the reader.
bool asks(std::string_view text);

// Whether one sentence asks something of the reader.
bool asks_sentence(std::string_view sentence);

// Whether the word is ASCII digits whose value is 1 to 12.
bool hour(std::string_view word);

// With word (one or two digits) ending at pos: the offset after the minutes
// when the text holds ":" and exactly two digits there.
std::optional<std::size_t> clock_end(std::string_view word, std::string_view text, std::size_t pos);

// The offset after an "am" or "pm" marker ("pm", "PM", "p.m.") at pos, after
// optional whitespace, when no alphanumeric character follows it.
std::optional<std::size_t> ampm_end(std::string_view text, std::size_t pos);

// Whether the word is an hour of 1 to 12 with "am" or "pm" attached ("5pm").
bool fused_ampm(std::string_view word);

}  // namespace orvel_core::know_text
