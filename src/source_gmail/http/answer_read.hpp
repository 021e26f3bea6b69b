#pragma once

// Reading a Gmail API answer: its body under a byte limit, and the text made
// ready for the decoder (a meaning for an empty answer, broken UTF-8 replaced,
// unpaired surrogate escapes repaired). Nothing here retries or sleeps. Plain
// functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_core/result.hpp"
#include "orvel_source/error.hpp"
#include "source_gmail/http/transport.hpp"

namespace source_gmail::http {

// The whole body of `answer` (consumed), or Limit when it was longer than
// `limit` bytes (an answer of exactly the limit is accepted).
orvel_core::Result<std::string, orvel_source::SourceError> bytes(HttpAnswer&& answer, std::uint64_t limit);

// True for a body of nothing but space, tab, line feed and carriage return.
bool blank(std::string_view body);

// What a blank successful answer means: "null" for a DELETE or a call that
// sent a body, "{}" for a call that asked for some fields; none when the
// answer should have held something (the caller tries again).
std::optional<std::string_view> blank_meaning(bool deleted_or_sent_body, bool asked_fields);

// A copy of `text` whose `\u` escapes of unpaired UTF-16 surrogates are
// replaced by `\ufffd` (same length); none when nothing had to change.
std::optional<std::string> lone_surrogates(std::string_view text);

// A non-blank successful body made ready for the decoder: ill-formed UTF-8
// becomes U+FFFD, and when the JSON reader refuses a surrogate escape the
// escapes are repaired. Any other misfit is left for the decoder to report.
std::string prepared(std::string body);

}  // namespace source_gmail::http
