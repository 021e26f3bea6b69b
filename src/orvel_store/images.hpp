#pragma once

// The image permission table's records and the sender key it is kept under.

#include <optional>
#include <string>
#include <string_view>

#include "orvel_api/mail_box.hpp"
#include "orvel_api/mail_card.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store::images {

// The key of a sender: trimmed, the part inside the last angle brackets when
// there are any, lower case, 1 to 320 bytes without white space; an address
// whose domain holds a dot, or a domain holding a dot as "@domain". None for
// anything else.
std::optional<std::string> normalize(std::string_view sender);

}  // namespace orvel_store::images
