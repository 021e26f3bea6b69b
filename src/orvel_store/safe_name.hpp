#pragma once

// File names fit for saving an attachment under: what a message names a part
// is outside text, so it is cleaned before any file name is made from it.
// Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel_store::attach {

// The extension (without the dot) that fits the MIME type, compared in lower
// case and without parameters; empty for a type it does not know.
std::string_view extension_for(std::string_view mime);

// A file name safe for saving: `name` with any folder part dropped, control
// characters, characters file systems refuse and bytes that are not UTF-8
// replaced by "_", white space and dots trimmed from both ends, cut to 255
// bytes keeping its extension, and given the type's extension when it has
// none. When no usable name remains: "message", "image", "invitation" or
// "attachment" by type, "-", the ordinal, "." and the type's extension
// ("bin" for a type without one).
std::string safe_name(std::optional<std::string_view> name, std::string_view mime,
                      std::uint32_t ordinal);

}  // namespace orvel_store::attach
