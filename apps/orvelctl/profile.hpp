#pragma once

// The default profile directory of a command line without --profile PATH,
// and the checks that it belongs to the person who runs the tool: no other
// user may have prepared or be able to change any directory on its path or
// any of its files. Resolves and checks only; changes nothing.

#include <filesystem>
#include <string>

#include "orvel_core/result.hpp"

namespace orvelctl::profile {

// The default profile directory (which need not exist yet), or the text of
// the first check that failed.
orvel_core::Result<std::filesystem::path, std::string> own();

}  // namespace orvelctl::profile
