#pragma once

// Part bodies fetched from an IMAP server, turned back from their transfer
// encoding and charset, using only the decoding recipe in the part's id
// ("section:type:encoding:charset"). Pure functions; a Base64Stream belongs
// to one fetch. Every decoder is linear in its input.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvel_core/result.hpp"
#include "orvel_source/error.hpp"

namespace source_imap::mime {

template <class T>
using Decoded = orvel_core::Result<T, orvel_source::SourceError>;

// The fields of a recipe after its section.
struct Recipe {
  std::string_view type, encoding, charset;
};

// The last three of exactly four ":"-separated fields; none otherwise.
std::optional<Recipe> split_recipe(std::string_view id);

// The bytes a preview is cut from, and the most words and characters it keeps.
inline constexpr std::size_t kPreviewBytes = 4096;
inline constexpr std::size_t kPreviewWords = 48;
inline constexpr std::size_t kPreviewChars = 220;

// A whole part body without its transfer encoding. Strict: a body that is
// not cleanly encoded, or an encoding other than 7bit, 8bit, binary, base64
// and quoted-printable, is refused with Protocol; a recipe that is not four
// fields with Protocol, an encoding that is not a token with Unsupported.
Decoded<std::string> decode_transfer(std::string_view id, std::string_view body);

// A base64 body decoded as it arrives in pieces: each push gives what the
// whole groups so far decode to. Between pushes at most three characters
// wait, except while a padded last group is still incomplete. Nothing after
// the padded group counts. After an error the stream is spent.
class Base64Stream {
 public:
  Decoded<std::string> push(std::string_view chunk);
  // What is left once the last piece has been pushed.
  Decoded<std::string> finish();

 private:
  std::string pending_;
  bool ended_ = false;  // the padded end has been taken
};

// A whole body of readable text (text/plain or text/html): its bytes without
// the transfer encoding (malformed encoding tolerated) and its text, HTML
// rendered as plain text 100 columns wide.
Decoded<std::pair<std::string, std::string>> decode(std::string_view id, std::string_view body);

// The readable text of the beginning of a body; `cut` says the bytes may
// stop anywhere inside it, so an escape, group or character cut off at the
// end is left out rather than refused.
Decoded<std::string> prefix_text(std::string_view id, std::string_view bytes, bool cut);

// A one-line preview of at most 48 words and 220 characters from the first
// 4096 bytes of a body (cut when exactly that many came).
Decoded<std::string> prefix(std::string_view id, std::string_view bytes);

}  // namespace source_imap::mime
