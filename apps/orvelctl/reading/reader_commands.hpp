#pragma once

// The conversation reader commands: `reader` (with the wait for missing
// bodies), `open` and `find-in`. Formatting is kept apart from asking.

#include <chrono>
#include <optional>
#include <string>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/list_search.hpp"
#include "orvel_api/reader_page.hpp"
#include "orvelctl/engine_session.hpp"
#include "orvelctl/reading/view_commands.hpp"

namespace orvelctl::engine {

// How long the hydration wait waits for each next event.
inline constexpr std::chrono::seconds kHydrateWait{60};

// The lines of one message of the first listing (without the wait's line).
std::string message_lines(const orvel_api::reader::ReaderMessage& m);
// "preview=" with the debug form of the message's preview.
std::string preview_line(const orvel_api::reader::ReaderMessage& m);
// The line of one message of the final listing; its text may span lines.
std::string final_line(const orvel_api::reader::ReaderMessage& m);
// "opened=.. members=.. local_mark_read=..".
std::string opened_line(const orvel_api::answer::Answer::Opened& opened);
// The epoch line of `open --preset editorial`; nothing without a "new" section.
std::optional<std::string> epoch_line(std::uint64_t epoch, const orvel_api::list::ListPage& page);
// One match of `find-in`.
std::string match_line(const orvel_api::list::MessageMatch& match);

// What the hydration wait of one message ended with: nothing more to say, or
// the fault of a failed Hydrate, which fails the command only after the final
// listing. An error ends the command at once.
struct Hydrated {
  std::optional<std::string> failed;
};
orvel_core::Result<Hydrated, std::string> hydrate_wait(Link& link, const orvel_api::list::Key& key,
                                                       const std::string& message,
                                                       std::chrono::nanoseconds wait = kHydrateWait);

// The commands, `words` holding the command word first; `reader` takes the
// flags of the dispatcher's pre-scan.
Outcome reader(Link& link, Words words, bool preview, bool hydrate);
Outcome open(Link& link, Words words);
Outcome find_in(Link& link, Words words);

// `reader` as a row of the engine word table, with the pre-scan's flags.
Outcome reader_handler(Call& call);

}  // namespace orvelctl::engine
