#pragma once

// The role a mailbox's name suggests, for folders whose provider names no role.

#include <optional>
#include <string_view>


namespace orvel_store::roles {

// "sent", "drafts", "archive", "trash" or "junk" from the last part of a
// mailbox path (after its last "/" or "."), trimmed and lower-cased; none
// for any other name. The answer points at static text.
std::optional<std::string_view> suggest(std::string_view name);

}  // namespace orvel_store::roles
