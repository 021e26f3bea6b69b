#pragma once

// The pieces of reading a fetched message's header that need no MIME parser:
// the header bytes made into bounded text, the thread keys of its message
// identifiers and subject, the encryption test of its content type and the
// display form of a mailbox. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_source/headers.hpp"

namespace source_imap::mime {

// The longest header kept; the source fetches one byte more to see a longer one.
inline constexpr std::size_t kHeaderLimit = 262144;
// Identifiers longer than this make no thread key.
inline constexpr std::size_t kIdentifierLimit = 998;
// The most thread keys taken from identifiers.
inline constexpr std::size_t kAliasLimit = 129;

// Bytes as UTF-8 text; every byte that begins no valid UTF-8 sequence is
// read as windows-1252 instead. Never fails.
std::string utf8_or_1252(std::string_view bytes);

struct HeaderText {
  std::string text;
  bool cut = false;  // the header was longer than kHeaderLimit
};
// A header longer than kHeaderLimit is cut before the last line feed among
// its first kHeaderLimit bytes (at kHeaderLimit when there is none), then
// decoded by utf8_or_1252.
HeaderText header_text(std::string_view raw);

// The thread key of a message identifier: account, ":t:", the identifier in
// URL-safe base64 without padding.
std::string alias_key(std::string_view account, std::string_view identifier);

struct Threading {
  std::string conversation;          // the first key, else the entry id and ":t"
  std::vector<std::string> aliases;  // in the order found, each once
};
// The keys of References, then In-Reply-To, then Message-ID (empty and
// overlong identifiers skipped, at most kAliasLimit keys), then, for a
// message that refers to nothing, a key of its thread subject when that has
// at least three characters.
Threading threading(std::string_view account, std::string_view entry,
                    std::span<const std::string> references,
                    std::span<const std::string> in_reply_to,
                    const std::optional<std::string>& message_id,
                    const std::optional<std::string>& subject);

// Whether a content type (ASCII lower-cased) names an encrypted message.
bool encrypted(std::string_view content_type);

// "name <address>" (the name without '"', '<' and '>'), or the bare address
// when the name is the address; none for a mailbox without an address.
std::optional<std::string> display_address(std::string_view name,
                                           const std::optional<std::string>& address);

// The earliest and the first past the latest message time kept, in
// milliseconds since 1970: 0001-01-01 and 10000-01-01, both UTC.
inline constexpr int64_t kEarliestMs = -62135596800000;
inline constexpr int64_t kPastLatestMs = 253402300800000;

// An INTERNALDATE ("17-Jul-1996 02:44:25 -0700", the day may be one digit
// after a space) in milliseconds since 1970; none when it does not read.
std::optional<int64_t> internal_date_ms(std::string_view text) noexcept;

// The message time: the INTERNALDATE when there is one from 0001 on, else
// the Date field's seconds (saturated to milliseconds) when within the kept
// range, else 0.
int64_t message_time(std::optional<int64_t> internal_ms,
                     std::optional<int64_t> date_seconds) noexcept;

// The value of the first Content-Type field, ASCII lower-cased; empty when
// there is none.
std::string content_type(const orvel_source::HeaderFields& fields);
// The value of the first List-Unsubscribe field with every CR and LF made a
// space; none when there is no such field.
std::optional<std::string> list_unsubscribe(const orvel_source::HeaderFields& fields);
// Some List-Unsubscribe-Post field asks for one-click unsubscribing.
bool one_click(const orvel_source::HeaderFields& fields);

}  // namespace source_imap::mime
