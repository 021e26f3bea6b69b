#pragma once

// What the message readers by UID share: how a failed FETCH is judged, and
// the items of one FETCH response.

#include <cstdint>
#include <optional>
#include <string_view>

#include "orvel_source/error.hpp"
#include "source_imap/wire/response.hpp"

namespace source_imap::fetch {

// A failure after which the connection may be out of step: replace it and
// go on with less.
bool retryable(const orvel_source::SourceError& error);

// The first item of that name (upper case), or none.
const wire::FetchItem* item(const wire::Data& data, std::string_view name);
// The UID item's number.
std::optional<uint32_t> uid_of(const wire::Data& data);
// The header section of the whole message read from its start, not NIL.
bool has_header(const wire::Data& data);

// The failure a problem reason ("code at place") of a message read again
// stands for; none when the message counts as read (reread.cpp).
std::optional<orvel_source::SourceError> reread_failure(std::string_view reason);

}  // namespace source_imap::fetch
