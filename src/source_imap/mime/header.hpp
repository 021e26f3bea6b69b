#pragma once

// One fetched message (UID, FLAGS, INTERNALDATE, RFC822.SIZE, BODYSTRUCTURE
// and the first bytes of its header section) turned into what the store
// learns of it: its conversation, its entry, its compose headers, its thread
// keys and, when part of it cannot be read, the reason it is unreadable.
// Pure; keeps no state; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/result.hpp"
#include "orvel_source/changes.hpp"
#include "orvel_source/error.hpp"
#include "orvel_source/reasons.hpp"
#include "source_imap/wire/response.hpp"

namespace source_imap::mime {

// The reasons a fetched message is unreadable.
inline constexpr std::string_view kHeaderTooLarge = "headerTooLarge";
inline constexpr std::string_view kUnreadableHeader = orvel_source::reasons::kUnreadableHeader.view();
inline constexpr std::string_view kEncrypted = "encrypted";
inline constexpr std::string_view kUnreadableStructure = orvel_source::reasons::kUnreadableStructure.view();

// Conversation, Entry, Headers and Aliases of the message, then a Problem
// when something in it could not be read. `trusted` is the registrable
// domain whose Authentication-Results fields count; without it no
// authenticated domain is derived. Fails with Protocol only when the UID or
// FLAGS item is missing; every other defect is recorded in the Problem.
orvel_core::Result<std::vector<orvel_source::Change>, orvel_source::SourceError> header(
    const std::optional<std::string>& trusted, std::string_view account, std::string_view folder,
    uint32_t uidvalidity, std::span<const wire::FetchItem> items);

}  // namespace source_imap::mime
