#pragma once

// "first-launch-plan": what the next start of this build would do with a
// profile (schema, accounts' stored secrets, Google client adoption,
// unfinished sign-ins), printed without changing anything.

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "orvel_core/result.hpp"

namespace orvelctl::plan {

// Prints the report; the inventory's store error, with nothing printed.
orvel_core::Result<void, std::string> print(const std::filesystem::path& dir, std::ostream& out);

// A Google OAuth client identifier shortened for the report: project, "-",
// the first four and the last four characters of its random part.
std::string hint(std::string_view client_id);

}  // namespace orvelctl::plan
