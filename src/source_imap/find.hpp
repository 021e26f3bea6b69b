#pragma once

// Finding one message of a folder by its Message-ID: the server's search only
// proposes candidates (it matches substrings, in any letter case), each
// candidate's own header decides.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>
#include <vector>

#include "orvel_core/result.hpp"
#include "orvel_source/error.hpp"
#include "source_imap/wire/wire.hpp"

namespace source_imap {

// The UIDs (ascending, at most two) the server finds for "UID SEARCH HEADER
// Message-ID" of `bare`, a bare id (no quote, backslash or control byte, as
// orvel_mail::bare_id makes it). Uncertain at a third UID; the provider
// failure "other" when the reply holds no SEARCH response.
boost::asio::awaitable<orvel_core::Result<std::vector<uint32_t>, orvel_source::SourceError>>
message_id_uids(wire::Wire& wire, std::string_view bare);

// The FETCH item name is a body section of exactly the one field Message-ID
// of the whole message: "BODY[HEADER.FIELDS (MESSAGE-ID)]", any letter case.
bool message_id_section(std::string_view name);

}  // namespace source_imap
