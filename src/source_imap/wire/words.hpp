#pragma once

// Whether a server's refusal means "slow down" or "come back later". Servers
// say so in many dialects, most only in free text; both predicates read an
// unrecognised response code's first word and the lowered text.

#include <optional>
#include <string_view>

#include "orvel_source/error.hpp"
#include "source_imap/wire/response.hpp"

namespace source_imap::wire {

bool throttle(const std::optional<Code>& code, std::string_view text);
bool unavailable(const std::optional<Code>& code, std::string_view text);

// The failures a refusal becomes when one of them answers yes.
orvel_source::SourceError rate_limited();
orvel_source::SourceError server_unavailable();

}  // namespace source_imap::wire
