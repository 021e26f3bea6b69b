#pragma once

// The provider diagnostics: `provider-facts ACCOUNT` prints what the engine
// learnt about an account's servers, `discover ADDRESS` what server discovery
// finds for an address, and `discover-account ADDRESS` that result with the
// client registrations that fit it.

#include <cstdint>
#include <string>

#include "orvel_api/provider.hpp"
#include "orvelctl/engine_session.hpp"
#include "orvelctl/reading/view_commands.hpp"

namespace orvelctl::engine {

// The lines of one discovery: its summary after "ms=`ms`", then one line per
// IMAP and per SMTP setting.
std::string discovery_lines(const orvel_api::provider::Discovery& d, std::uint64_t ms);

// `words` holding the command word first.
Outcome provider_facts(Link& link, Words words);
Outcome discover(Link& link, Words words);
Outcome discover_account(Link& link, Words words);

}  // namespace orvelctl::engine
