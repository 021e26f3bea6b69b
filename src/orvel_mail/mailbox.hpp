#pragma once

// Reading one recipient entry as a mailbox: a bare address, an address in
// angle brackets, or a display name (plain or quoted) before one, with the
// leniency real mail needs. Pure; any thread.

#include <optional>
#include <string_view>

#include "orvel_mail/header_fields.hpp"

namespace orvel_mail {

// Whether `text` is one address: a dot-atom or quoted local part, "@", and
// a dot-atom domain or a domain literal.
bool is_mail_address(std::string_view text);

// Whether `text`, or its last part in angle brackets, is an address.
bool is_address(std::string_view text);

// The mailbox of an entry; none for a text that holds two or more
// addresses or none that reads.
std::optional<Mailbox> mailbox_of(std::string_view text);

}  // namespace orvel_mail
