#pragma once

// `mail star-check GOOGLE_ACCOUNT MESSAGE_ID`: stars one message of a Gmail
// account through the engine, pushes the change to Gmail, checks that the
// local star and Gmail's agree, then undoes the change and checks again.

#include <string_view>

#include "orvelctl/reading/view_commands.hpp"

namespace orvelctl::engine {

struct Call;

namespace google {

Outcome star_check(Link& link, std::string_view account, std::string_view message);

// The word table's handler of `mail star-check ACCOUNT MESSAGE`.
Outcome star_check_call(Call& call);

}  // namespace google
}  // namespace orvelctl::engine
