#pragma once

// `show THREAD --hydrate [--safe] [--limit N]`: reads a conversation the way
// the desktop reader does, fetching the bodies of messages not loaded yet,
// and prints each message with its parts, files and text.

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_api/list.hpp"
#include "orvel_api/reader_page.hpp"
#include "orvelctl/engine_session.hpp"
#include "orvelctl/engine_words.hpp"
#include "orvelctl/reading/view_commands.hpp"

namespace orvelctl::engine {

namespace google {

// How long the hydrations of one group of messages may take, counted from
// the group's last submission.
inline constexpr std::chrono::seconds kShowLimit{120};

struct ShowOptions {
  bool safe = false;                   // no subject, file names, or text
  std::optional<std::uint64_t> limit;  // messages to show; none: all
};

// The option words after --hydrate: "missing limit", the integer-parse
// error, or "unknown show option".
orvel_core::Result<ShowOptions, std::string> show_options(Words options);

// The conversation `typed` names, found with Locate; "invalid lookup reply"
// for an answer of another kind.
orvel_core::Result<orvel_api::list::Key, std::string> key(Link& link, std::string_view typed);

// Prints one message: the short form with `diagnose_http`, else its state,
// parts and, unless `safe`, its files and text.
void emit(std::ostream& out, const orvel_api::reader::ReaderMessage& message, bool safe,
          bool diagnose_http);

// Shows the conversation `typed`; a message whose body cannot be had is
// reported on `err` and skipped, and the first such fault ends the run.
Outcome show(Link& link, std::string_view typed, Words options, bool diagnose_http,
             std::ostream& err);

}  // namespace google

// The word table's handler of `show THREAD --hydrate ...`.
Outcome show_call(Call& call);

}  // namespace orvelctl::engine
