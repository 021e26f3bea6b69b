#pragma once

// The plain-English reader of rule sentences ("When a newsletter arrives,
// archive it"): a fixed word-by-word reading into conditions, actions and
// the pieces it could not place. No language model; the same sentence
// always reads the same. Pure functions; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_api/rules.hpp"

namespace orvel_api::rules {

// The reading of `sentence`; never fails.
Reading read(std::string_view sentence);

// The word operations the reader is built from, open for their own tests.
namespace words {

using Words = std::vector<std::string>;

// `text` cut at every run of white space; never an empty word.
Words split(std::string_view text);
// The word without ASCII punctuation at either end.
std::string_view bare(std::string_view word);
// `bare`, lower-cased: how words are compared with fixed words.
std::string compared(std::string_view word);
// Without white space, enclosing quotes and trailing sentence marks.
std::string clean(std::string_view text);
// Whether a compared word ends a value.
bool stop(std::string_view compared_word);
bool is_pronoun(std::string_view word);
// Whether the words at `at` are the lower-case `phrase`.
bool starts(const Words& w, std::size_t at, const std::vector<std::string_view>& phrase);
// Whether the words are the pattern ("get it out of my|the inbox").
bool is_phrase(const Words& w, std::string_view pattern);
bool is_span(const Words& w, std::size_t at = 0);
// The whole of the words as one value.
std::string value_rest(const Words& w, std::size_t from = 0, std::size_t to = std::string::npos);
// A value cut from the words at `from` up to a stop word or a closing quote;
// gives the value and the number of words it used.
std::pair<std::string, std::size_t> value_to_stop(const Words& w, std::size_t from = 0);
// A `subject` or `words` condition read at `at`, with the words it used.
std::optional<std::pair<Condition, std::size_t>> subject_at(const Words& w, std::size_t at);
std::optional<std::pair<Condition, std::size_t>> words_at(const Words& w, std::size_t at);

}  // namespace words

}  // namespace orvel_api::rules
