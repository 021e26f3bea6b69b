#pragma once

// The text of a server search: the structured query turned into IMAP
// search keys (RFC 3501), checked before anything reaches the server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_source/records.hpp"

namespace source_imap {

// The term as an IMAP quoted string; none for an empty term, a byte of 0x80
// or above, or a control character, none of which a quoted string carries.
std::optional<std::string> search_quoted(std::string_view term);

// The UTC date of an instant (ms since the epoch) as a search date:
// "5-Mar-2024".
std::string search_date(int64_t instant_ms);

// The search keys of a query joined by spaces ("ALL" when it asks for
// nothing); none when a term cannot be quoted.
std::optional<std::string> search_keys(const orvel_source::RemoteQuery& query);

}  // namespace source_imap
