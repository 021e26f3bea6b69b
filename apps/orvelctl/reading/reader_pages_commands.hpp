#pragma once

// The reader paging and body measurements of one conversation: `reader-pages`
// walks its pages both ways, `reader-bodies` compares showing it with its
// bodies in two round trips against one, and `rich-body` checks one message's
// HTML against the older plain body request. Each figure comes from requests
// actually made.

#include <vector>

#include "orvel_api/reader_page.hpp"
#include "orvelctl/engine_session.hpp"
#include "orvelctl/reading/view_commands.hpp"

namespace orvelctl::engine {

// How many passes `reader-bodies` makes without --samples.
inline constexpr std::uint64_t kBodySamples = 9;

// Whether the tail page ends with its newest message: it has messages and none
// is dated after its last one.
bool newest_is_last(const orvel_api::reader::ReaderPage& tail);

// The sample at index n/2 once sorted (the upper middle for an even count); 0
// for none.
double median_ms(std::vector<double> samples);

// The commands, `words` holding the command word first.
Outcome reader_pages(Link& link, Words words);
Outcome reader_bodies(Link& link, Words words);
Outcome rich_body(Link& link, Words words);

}  // namespace orvelctl::engine
