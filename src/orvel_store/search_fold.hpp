#pragma once

// The one-character fold of the places a search marks (the people fold of
// names and words is people::fold). Pure; any thread.

#include <string>
#include <string_view>

#include "orvel_store/people.hpp"  // people::fold

namespace orvel_store::search {

// The first character of the lowercase mapping, with the accented Latin-1
// letters made plain. One character always gives one, so a folded character
// stays tied to the offset it came from.
char32_t ranges_fold(char32_t c) noexcept;

}  // namespace orvel_store::search
