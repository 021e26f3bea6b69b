#pragma once

// The drafts and sending store's part in taking in synced mail: a message's
// header facts, and matching the provider's copy of a sent message with the
// local copy written when it was accepted. Both run inside the caller's
// transaction on the writable connection.

#include <string>
#include <string_view>

#include "orvel_source/records.hpp"
#include "orvel_store/sql.hpp"

namespace orvel_store::submission {

// Stores the compose headers of `entry`, its authenticated sender domain when
// known and its signal bits when they were read; a change of the bits marks
// the entry's conversation for the read model.
Result<void> headers(Connection& conn, std::string_view account, std::string_view entry,
                     const orvel_source::MailHeaders& headers);

// When `entry` is the provider's copy of an accepted submission (same
// Message-ID when `mid` is not empty, or the submission's remote entry), moves
// the local copy's parts onto it, points the submission at it and deletes the
// local copy.
Result<void> reconcile_copy(Connection& conn, std::string_view account, std::string_view entry,
                            std::string_view mid);

// The name to show for a mailbox text such as `"Ann" <ann@example.com>`:
// the name in front of the last "<" without its quotes, else the address in
// the brackets, else the whole text without quotes; possibly empty. Pure.
std::string mailbox_display(std::string_view text);

}  // namespace orvel_store::submission
