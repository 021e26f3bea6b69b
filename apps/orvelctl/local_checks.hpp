#pragma once

// Commands answered on this computer without opening the profile database:
// where credentials are kept here, the switch to owner-only credential files
// for a profile, checks of the built-in public suffix rules and of the
// classification of provider answers against vector files, the one-click
// unsubscribe gate, and why an engine could or could not start.

#include <filesystem>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "orvel_core/result.hpp"

namespace orvelctl::local_checks {

using Outcome = orvel_core::Result<void, std::string>;

// "credentials backend": "keyring" when a Secret Service answers on the
// session bus, else "files".
Outcome credentials_backend(std::ostream& out);
// "credentials file": the profile keeps its credentials in owner-only files
// whenever no Secret Service is there.
Outcome credentials_file(const std::filesystem::path& dir, std::ostream& out);

using Words = std::span<const std::string_view>;

// "psl-check FILE": the rules' snapshot line, a FAIL line per vector that
// does not hold, and the totals; succeeds whatever the counts.
Outcome psl_check(const std::filesystem::path& dir, Words words, std::ostream& out);
// "parse-check FILE": the line number and the verdict of each vector.
Outcome parse_check(const std::filesystem::path& dir, Words words, std::ostream& out);
// "one-click-check URL [...]", "--test" anywhere after URL allowing loopback.
Outcome one_click_check(const std::filesystem::path& dir, Words words, std::ostream& out);
// "profile-facts": the account count and the last failed sign-in.
Outcome profile_facts(const std::filesystem::path& dir, Words words, std::ostream& out);
// "start-failure": why an engine cannot start on the profile, if at all.
Outcome start_failure(const std::filesystem::path& dir, Words words, std::ostream& out);

}  // namespace orvelctl::local_checks
