#pragma once

// The commands that manage the service running on a profile: its status, a
// stop, the host names a proxy serves it at, a one-time pairing link, remote
// access and the service password. None opens the profile database; each is
// one or two loopback requests to the service.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "orvel_core/json/value.hpp"
#include "orvel_core/result.hpp"

namespace orvelctl::service {

using Words = std::span<const std::string_view>;
using Outcome = orvel_core::Result<void, std::string>;

// Whether the words are one of this family's command lines.
bool handles(Words words);
// Carries out one of them, printing its lines on out.
Outcome run(const std::filesystem::path& profile, Words words, std::ostream& out);
// The process of the service that answers on the profile, if one does.
std::optional<std::uint32_t> owner(const std::filesystem::path& profile);

// The answer's string member `key`, else "none".
std::string word(const orvel_core::json::Value& answer, std::string_view key);
// "remote={on|off} state=... url=...[ reason=\"...\"]".
void print_remote(const orvel_core::json::Value& answer, std::ostream& out);

}  // namespace orvelctl::service
