#pragma once

// Subjects as threading compares them: reply and forward prefixes in the
// languages mail clients write them, removed to find the conversation's
// subject. Pure; any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvel_mail {

// The rest of `text` after one prefix of `table` (ASCII case ignored), an
// optional counter of digits in square brackets or parentheses, and a colon
// (ASCII or full-width), without the white space that follows; none when no
// prefix applies.
std::optional<std::string_view> strip_prefix(std::string_view text,
                                             std::span<const std::string_view> table);

// The conversation subject key: trimmed, every leading reply or forward prefix
// removed, white space runs joined into one space, lower-cased.
std::string thread_subject(std::string_view subject);

// Whether the subject begins with a reply prefix.
bool is_reply_subject(std::string_view subject);

// Full Unicode lower-casing (U+0130 becomes two characters).
std::string lower_full(std::string_view text);

}  // namespace orvel_mail
