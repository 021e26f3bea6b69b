#pragma once

// The drafts and sending store's part in taking in synced mail: a message's
// header facts, and matching the provider's copy of a sent message with the
// local copy written when it was accepted. Both run inside the caller's
// transaction on the writable connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "orvel_source/records.hpp"
#include "orvel_store/sql.hpp"
#include "orvel_store/sending/submissions.hpp"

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

// The look of a stored message by which its copy elsewhere is recognised:
// its subject (empty without compose headers), its To addresses lower-cased
// in their order, its date (ms) and its Message-ID (none when missing or
// blank). Stored as a four-element JSON array.
using Look = std::tuple<std::string, std::vector<std::string>, std::int64_t, std::optional<std::string>>;

// The look of the account's message `entry`; none when it is not stored.
Result<std::optional<Look>> entry_look(Connection& conn, std::string_view account, std::string_view entry);

// The looks of the server drafts that submission `op` is to clean up, one
// per cleanup row whose message is stored.
Result<std::vector<Look>> copy_looks(Connection& conn, std::int64_t op);

// The look remembered for the server draft that local draft `id`
// continues; none without one or when it does not read.
Result<std::optional<Look>> continued_look(Connection& conn, std::string_view id);

// The name to show for a mailbox text such as `"Ann" <ann@example.com>`:
// the name in front of the last "<" without its quotes, else the address in
// the brackets, else the whole text without quotes; possibly empty. Pure.
std::string mailbox_display(std::string_view text);

// The check token in a subject: "[Orvel test]" wherever it stands, else the
// first "[delivery check XXXXXXXX]", else the first "[identity check
// XXXXXXXX]" (eight hexadecimal digits); none when the first such prefix has
// no closing bracket at all. A slice of `subject`. Pure.
std::optional<std::string_view> check_token(std::string_view subject);

// One accepted submission whose sent copy is looked for.
using CheckSent = submissions::CheckSent;

}  // namespace orvel_store::submission
