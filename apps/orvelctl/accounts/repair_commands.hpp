#pragma once

// How the engine deals with a provider or with damaged mail: the request
// quota probe, the watch over an account's message repair, the dismissal of
// the repair notice, and the direct probe of one conversation. Formatting is
// kept apart from asking so that each line form can be checked on its own.

#include <string>
#include <string_view>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/provider.hpp"
#include "orvelctl/command_clock.hpp"
#include "orvelctl/reading/view_commands.hpp"

namespace orvelctl::engine {

// The report line and then the limit line ("limited=none" without a limit),
// each ending in a line feed.
std::string probe_report_lines(const orvel_api::provider::ProbeReport& report);

// `quota-probe ACCOUNT [--max-units-per-s N]`: waits at most 300 s for the
// probe's reply.
Outcome quota_probe_with(Link& link, Words words, WaitClock& clock);
Outcome quota_probe(Link& link, Words words);

// `repair ACCOUNT [--timeout-s N]`: polls the directory until the account has
// nothing left to repair or the time limit has passed.
Outcome repair_with(Link& link, Words words, WaitClock& clock);
Outcome repair(Link& link, Words words);

// `repair-dismiss`: sends DismissRepair and prints the answer.
Outcome repair_dismiss(Link& link, Words words);

// `probe THREAD --direct --expect EXPECT`.
Outcome direct_probe(Link& link, Words words);

namespace google {

// Whether `expect` holds for a probed conversation: "unread=true|false",
// "starred=true|false", "box=NAME" (every member in NAME), "no-box=NAME"
// (no member in NAME). Never for a conversation without members.
bool expectation_holds(const orvel_api::answer::Answer::Probed& probed, std::string_view expect);

// Finds THREAD with Locate, probes it directly and checks `expect`, after
// printing the counts.
Outcome probe(Link& link, std::string_view thread, std::string_view expect);

}  // namespace google

}  // namespace orvelctl::engine
