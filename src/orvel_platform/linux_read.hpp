#pragma once

// Reading small kernel and system files: whole in one go, then taken apart as
// the kernel writes them. Internal to orvel_platform.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_text/utf8.hpp"

namespace orvel_platform::linux_sys::detail {

// The file's bytes; nothing when it cannot be opened or read.
std::optional<std::string> read_whole(const std::filesystem::path& path);

using orvel_text::valid_utf8;

// The lines of s: split at "\n", a "\r" before it dropped, no empty last line
// after a final "\n".
std::vector<std::string_view> lines(std::string_view s);

// The words of s between runs of white space.
std::vector<std::string_view> words(std::string_view s);

// Unsigned numbers as the kernel writes them: one optional "+", then digits of
// the base only; nothing on any other character, on no digits, or on overflow.
std::optional<uint64_t> parse_u64(std::string_view s);
std::optional<uint32_t> parse_u32(std::string_view s);
std::optional<uint32_t> parse_hex_u32(std::string_view s);

}  // namespace orvel_platform::linux_sys::detail
