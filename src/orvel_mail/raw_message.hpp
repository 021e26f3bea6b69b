#pragma once

// Byte-level readers and rewriters of raw messages that need no full MIME
// parse: splitting a message into header block and body, counting and
// reading header fields, MIME tokens and the multipart boundary, refolding
// long address fields, and removing blind copies at every depth of embedded
// messages. Each copies every byte it has no reason to change. Pure; any
// thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel_mail {

// Embedded messages at this depth or deeper are copied unchanged; it also
// bounds the recursion of a message nested in itself.
inline constexpr std::uint32_t kMostMessageDepth = 32;

// A MIME parameter list; names keep the case they were written in.
using MimeParams = std::vector<std::pair<std::string, std::string>>;

// The To, Cc, Bcc and Reply-To fields that have a line over 78 bytes,
// refolded at spaces outside angle brackets; every other byte unchanged.
// The input itself when it has no blank line or its header is not UTF-8.
std::string fold_addresses(std::string raw);

// The header block (with its blank line) and the body, as slices of `raw`.
std::pair<std::string_view, std::string_view> head_and_body(std::string_view raw);

// How many header fields of `block` are named `name` (ASCII case aside).
std::size_t field_count(std::string_view block, std::string_view name);

// The unfolded value of the first field named `name`, trimmed.
std::optional<std::string> field_value(std::string_view block, std::string_view name);

// The RFC 2045 token after comments and white space from `start`, within
// `bytes` up to `end`, and the position after it.
std::optional<std::pair<std::string_view, std::size_t>> mime_token(std::string_view bytes, std::size_t end,
                                                                   std::size_t start);

// The boundary parameter, in its extended, continued or plain form (that order of preference).
std::optional<std::string> mime_boundary(const MimeParams& params);

// An RFC 2231 value percent-decoded; a first section also loses its charset and language.
std::string rfc2231(std::string_view value, bool first);

// `raw` without its Bcc and Resent-Bcc fields, nor those of the messages
// embedded in it, down to kMostMessageDepth.
std::string without_bcc(std::string_view raw, std::uint32_t depth);

// The body under `block`, with the embedded messages in it rewritten by without_bcc.
std::string inside(std::string_view block, std::string_view body, std::uint32_t depth);

// The body of an embedded-message part under `block`, rewritten when it is not transfer-encoded.
std::string nested(std::string_view block, std::string_view body, std::uint32_t depth);

}  // namespace orvel_mail
