#pragma once

// The scale fixture: a new test profile holding one large, deterministic IMAP
// account, for measuring the engine at scale. Everything comes from one
// seeded 64-bit generator; the same inputs give the same profile apart from
// the dates, which count back from the start of the build.

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "orvel_core/result.hpp"

namespace orvelctl::scale {

using Outcome = orvel_core::Result<void, std::string>;

// The sizes of a build.
struct Shape {
  std::uint64_t conversations = 0;
  std::uint64_t messages = 0;
  std::uint64_t labels = 0;
  std::uint64_t seed = 0;
};

// Creates the profile database in `dir` (an existing one is refused with the
// store's error) and fills it, printing a progress line every 20,000
// messages and a summary line on `out`. Fewer messages than conversations
// cannot be met and are refused before anything is written.
Outcome build(const std::filesystem::path& dir, const Shape& shape, std::ostream& out);
// The same with the build's start time given, in ms since 1970, so that two
// builds give the very same rows.
Outcome build_at(const std::filesystem::path& dir, const Shape& shape, std::int64_t now_ms,
                 std::ostream& out);

// `count` words of the word table, joined by one blank; one draw each.
std::string words(std::uint64_t& state, std::uint64_t count);

// "scale-build --conversations N --messages N --labels N --seed N".
Outcome command(const std::filesystem::path& dir, std::span<const std::string_view> words,
                std::ostream& out);

}  // namespace orvelctl::scale
