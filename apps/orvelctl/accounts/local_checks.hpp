#pragma once

// Commands answered on this computer without opening the profile database:
// where credentials are kept here, the switch to owner-only credential files
// for a profile, checks of the built-in public suffix rules and of the
// classification of provider answers against vector files, the one-click
// unsubscribe gate, and why an engine could or could not start.

#include <filesystem>
#include <optional>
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

// "service check-host HOST" and "service tailnet-host", answered without a
// profile: the normalised host name, and this computer's name on the
// Tailscale network (nothing, and success, whenever the tool cannot say).
Outcome service_host(Words args, std::ostream& out);

// A DNS host name as the service accepts one: trimmed and lower-cased, two or
// more labels of letters, digits and inner hyphens, a letter in the last
// label, at most 253 bytes, not localhost; nothing otherwise.
std::optional<std::string> host_name(std::string_view text);

}  // namespace orvelctl::local_checks
