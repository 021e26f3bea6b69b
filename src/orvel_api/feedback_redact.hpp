#pragma once

// Redaction of log lines before they leave the computer in a problem report:
// user names in home folders, query parts of web addresses, credentials,
// values of sensitive keys, quoted text, mail addresses, display names and
// token-like words become fixed placeholders. Fixed character rules on the
// text alone, so a line always gives the same result. Pure; any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel_api::feedback {

// A byte range [first, second) of a UTF-8 text.
using Span = std::pair<std::size_t, std::size_t>;

// `text` with every span replaced by `placeholder`. Spans may come in any
// order and overlap: one contained in another adds nothing, one that starts
// inside an earlier span and runs past it adds a second placeholder. Offsets
// past the end count as the end.
std::string replace_spans(std::string_view text, std::vector<Span> spans,
                          std::string_view placeholder);

// One log line made fit to send: private parts replaced by placeholders and
// the result cut to at most 200 characters (the last then being "…").
std::string redact(std::string_view line);

}  // namespace orvel_api::feedback
