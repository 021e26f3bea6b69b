#pragma once

// Turning the bytes of a message's text and HTML parts into text, and finding
// which other parts an HTML body shows inline (its cid: references). Pure
// functions that keep no state; any thread.

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "orvel_mail/html_tokens.hpp"

namespace orvel_mail::html_body {

// The most content ids one body's references hold; later ones are dropped.
inline constexpr std::size_t kMostReferences = 128;

// What one pass of the HTML tokenizer over a body finds: the content ids it
// refers to and the charset a `meta` element declares. Filled by the
// tokenizer as its sink, for one scan.
struct References : html_tokens::Sink {
  std::set<std::string> refs;  // normalised content ids, at most kMostReferences
  std::optional<std::string> meta_charset;  // as the attribute gives it
  bool in_style = false;  // inside a `style` element

  // A URL: a cid: URL adds its percent-decoded, normalised content id.
  void uri(std::string_view text);
  // A style sheet or style attribute: each url(...) in it goes to uri().
  void css(std::string_view text);

  html_tokens::Next tag(const html_tokens::Tag& tag) override;
  void characters(std::string_view run) override;
};

// True for the raster image types a reader shows inline (lower case, no
// parameters).
bool raster(std::string_view mime);

// A Content-ID value without white space around it and without its angle
// brackets; none when nothing usable is left.
std::optional<std::string> cid(std::string_view value);

// The charset parameter of a Content-Type value, cut to 80 characters.
std::optional<std::string> charset(std::string_view content_type);

// The text of a part: a byte-order mark decides first, then the declared
// charset, then a charset that a `meta` element in the first 2048 bytes
// declares; UTF-8 when the bytes are valid UTF-8, else windows-1252.
// Undecodable bytes become U+FFFD.
std::string decode(std::span<const std::byte> bytes, std::optional<std::string_view> declared);

// decode() for bodies fetched from Gmail or read back from the body store:
// bytes that are valid UTF-8 with a byte above 0x7F and no byte-order mark
// are taken as they are, whatever charset is declared.
std::string gmail_decode(std::span<const std::byte> bytes, std::optional<std::string_view> declared);

// One tokenizer pass over `html` with a fresh References as its sink.
References scan(std::string_view html);

// The content ids an HTML body refers to through cid: URLs in src, srcset,
// background and style values and style elements (at most 128, the first
// ones in document order; ascending).
std::set<std::string> references(std::string_view html);

}  // namespace orvel_mail::html_body
