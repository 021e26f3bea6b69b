#pragma once

// Commands answered on this computer without opening the profile database:
// where credentials are kept here, and the switch to owner-only credential
// files for a profile.

#include <filesystem>
#include <ostream>
#include <string>

#include "orvel_core/result.hpp"

namespace orvelctl::local_checks {

using Outcome = orvel_core::Result<void, std::string>;

// "credentials backend": "keyring" when a Secret Service answers on the
// session bus, else "files".
Outcome credentials_backend(std::ostream& out);
// "credentials file": the profile keeps its credentials in owner-only files
// whenever no Secret Service is there.
Outcome credentials_file(const std::filesystem::path& dir, std::ostream& out);

}  // namespace orvelctl::local_checks
