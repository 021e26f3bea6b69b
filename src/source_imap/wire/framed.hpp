#pragma once

// The decoder for bytes already framed: `raw` is exactly what `frame` found
// one response to take, so it is not searched for its end again.

#include <optional>
#include <string_view>

#include "source_imap/wire/response.hpp"

namespace source_imap::wire {

// Decodes `raw` as one response that takes all of it; none when malformed.
std::optional<Response> decode_framed(std::string_view raw);

}  // namespace source_imap::wire
