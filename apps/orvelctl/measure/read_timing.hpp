#pragma once

// `read-timing NAME [--uncached [--pair]] [--during-backfill | --offline]`:
// times opening an inbox conversation of a Gmail account until every one of
// its messages is readable.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "orvelctl/engine_session.hpp"
#include "orvelctl/engine_words.hpp"
#include "orvelctl/reading/view_commands.hpp"

namespace orvelctl::engine {

namespace google {

// The bound of the whole run: the backfill wait and every pass's wait.
inline constexpr std::chrono::seconds kReadTimingLimit{1800};

// A duration in milliseconds with three decimals.
std::string ms_text(std::chrono::steady_clock::duration d);

// Opens the reading target of the account `name` (its name or id) and waits
// until the conversation is readable. `started` is when the engine client
// started; `profile` holds the database the target is read from.
Outcome timed_open(Link& link, const std::filesystem::path& profile, std::string_view name,
                   Words options, Instant started);

}  // namespace google

// The word table's handler of `read-timing NAME ...`.
Outcome timed_open_call(Call& call);

}  // namespace orvelctl::engine
