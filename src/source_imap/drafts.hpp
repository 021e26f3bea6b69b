#pragma once

// The server copy of a draft in the account's Drafts folder: each saved
// revision is a new message, found again by its X-Orvel-Draft-Revision
// header or its Message-ID.

#include <optional>
#include <string>
#include <string_view>

namespace source_imap::drafts {

// The Message-ID without every leading "<" and trailing ">".
std::string_view bare_message_id(std::string_view mid) noexcept;

// UID SEARCH for the Message-ID (with or without its angle brackets); none
// when it is empty or cannot stand between double quotes.
std::optional<std::string> message_id_search(std::string_view mid);

// UID SEARCH for a draft's copy: by its revision marker when that is made of
// ASCII letters, digits and "-", else by its Message-ID.
std::optional<std::string> copy_search(std::string_view mid, std::optional<std::string_view> revision);

}  // namespace source_imap::drafts
