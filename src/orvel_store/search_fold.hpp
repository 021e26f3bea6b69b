#pragma once

// Folding of texts for matching: the people fold of names and words, and the
// one-character fold of the places a search marks. Pure; any thread.

#include <string>
#include <string_view>

namespace orvel_store::people {

// Lowercases every character, turns the Latin-1 and Latin Extended-A
// letters with diacritics into plain ASCII letters (ß to "ss", æ to "ae",
// œ to "oe", þ to "th"), drops the combining marks U+0300 to U+036F and keeps
// every other character. Never fails.
std::string fold(std::string_view text);

}  // namespace orvel_store::people

namespace orvel_store::search {

// The first character of the lowercase mapping, with the accented Latin-1
// letters made plain. One character always gives one, so a folded character
// stays tied to the offset it came from.
char32_t ranges_fold(char32_t c) noexcept;

}  // namespace orvel_store::search
