#pragma once

// The account's folder map, read once when a session opens: every selectable
// mailbox of LIST "" "*" with its role (RFC 6154 special use) and a name for
// people.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "orvel_source/records.hpp"
#include "source_imap/imap.hpp"
#include "source_imap/wire/wire.hpp"

namespace source_imap {

// The mailbox name decoded from modified UTF-7 (a broken shift sequence is
// shown as it is), with the hierarchy shown by "/": when the delimiter is
// another character, a "/" inside a name becomes U+2215 and the delimiter
// becomes "/".
std::string folder_display(std::string_view name, std::optional<char> delimiter);

// The role of a mailbox and whether it is Gmail's all-mail folder, from its
// name and its attributes in ASCII lower case ("\\sent").
std::pair<orvel_source::CollectionRole, bool> folder_role(std::string_view name,
                                                          std::span<const std::string> attributes, bool gmail);

// The folder map of the LIST answers of a reply; other answers are ignored,
// and \Noselect mailboxes and names that are not UTF-8 are left out.
Folders folders_of(std::string_view account, bool gmail, const wire::Reply& reply);

}  // namespace source_imap
