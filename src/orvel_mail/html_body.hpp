#pragma once

// Turning the bytes of a message's text and HTML parts into text, and finding
// which other parts an HTML body shows inline (its cid: references). Pure
// functions; any thread.

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace orvel_mail::html_body {

// True for the raster image types a reader shows inline (lower case, no
// parameters).
bool raster(std::string_view mime);

// A Content-ID value without white space around it and without its angle
// brackets; none when nothing usable is left.
std::optional<std::string> cid(std::string_view value);

// The charset parameter of a Content-Type value, cut to 80 characters.
std::optional<std::string> charset(std::string_view content_type);

// The text of a body fetched from Gmail: bytes that are valid UTF-8 without
// a byte-order mark are taken as they are; otherwise a byte-order mark or
// the declared charset decides, and windows-1252 when neither does.
std::string gmail_decode(std::span<const std::byte> bytes, std::optional<std::string_view> declared);

// The content ids an HTML body refers to through cid: URLs in src, srcset,
// background and style values (at most 128, ascending).
std::set<std::string> references(std::string_view html);

}  // namespace orvel_mail::html_body
