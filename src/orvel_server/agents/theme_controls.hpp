#pragma once

// The person's own colour themes as agents see them: listing the built-ins
// and the readable theme files of the themes folder (with why any file is
// left out), and installing a theme an agent gives as <id>.json. Files are
// read and written synchronously: call these on a blocking thread.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "orvel_core/json/value.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/themes.hpp"

namespace orvel_server::agents::theme_controls {

inline constexpr std::size_t kMaxFiles = 64;

// The theme files' names (regular files ending in ".json", UTF-8), in byte
// order; a folder that cannot be read has none.
std::vector<std::string> json_files(const std::filesystem::path& folder);

// The checked theme of a file, or why it cannot be used.
orvel_core::Result<orvel_core::themes::ThemeFile, std::string> read_file(const std::filesystem::path& path);

// The checked theme saved as <id>.json in the folder, or why there is none.
orvel_core::Result<orvel_core::themes::ThemeFile, std::string> load(const std::filesystem::path& folder,
                                                                    std::string_view id);

// Writes the file through "<id>.json.tmp", making the folder (owner-only)
// when it is missing.
orvel_core::Result<void, std::error_code> save(const std::filesystem::path& folder, const std::filesystem::path& path,
                                               std::string_view bytes);

// The tool results of list_themes and install_theme.
orvel_core::json::Value list(const std::filesystem::path& folder, const orvel_core::json::Value& selected);
orvel_core::json::Value install(const std::filesystem::path& folder, const orvel_core::json::Value& arguments);

// JSON text indented by two spaces a level, ": " after keys.
std::string indented(const orvel_core::json::Value& value);

}  // namespace orvel_server::agents::theme_controls
