#pragma once

// One engine-driving command from start to end: the engine is started in this
// process on the profile, waited for until ready, given the command, then
// stopped and joined, whatever the command's outcome. Prints nothing itself.

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "orvel_core/result.hpp"
#include "orvel_engine/api.hpp"

namespace orvelctl::engine {

using Instant = std::chrono::steady_clock::time_point;
// The words of one command, after the session rewrote them.
using Words = std::span<const std::string>;
// Nothing, or the message the front end prints.
using Outcome = orvel_core::Result<void, std::string>;

// How long the session waits for the engine's ready event.
inline constexpr std::chrono::seconds kReadyLimit{60};

// The command words as the command sees them, and whether --diagnose-http was
// taken out of them.
struct Rewritten {
  std::vector<std::string> words;
  bool diagnose = false;
};
orvel_core::Result<Rewritten, std::string> rewrite(std::vector<std::string> words);

// The engine's start options for `words` (already rewritten) on `profile`.
orvel_core::Result<orvel_engine::api::Options, std::string> options_for(
    const std::filesystem::path& profile, Words words, bool diagnose);

// Runs `words` with an engine started on `profile`; the command prints on `out`.
Outcome run(const std::filesystem::path& profile, std::vector<std::string> words,
            std::ostream& out);

}  // namespace orvelctl::engine
