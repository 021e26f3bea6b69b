#pragma once

// Leaving a mailing list through the agent server's browsing agent: the
// owner checks the request at once and starts one run (unsubscribe_session),
// and answers the request when the run has ended. Runs in progress are kept
// per profile, account and page, for every engine of the process, so that two
// never overlap.

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "orvel_core/task/guarded.hpp"
#include "orvel_engine/worker/agents/unsubscribe_session.hpp"

namespace orvel_engine::worker::unsub_agent {

// A run's key: profile directory, account id, page address.
using RunKey = std::tuple<std::string, std::string, std::string>;
// The runs in progress; the lock is held for one insertion or removal only.
extern orvel_core::task::Guarded<std::set<RunKey>> RUNNING;

// Adds the run's key; false when a run with that key is in progress.
bool start_running(std::string_view profile, std::string_view account, std::string_view page);
void stop_running(std::string_view profile, std::string_view account, std::string_view page);

// The agent's whole instruction: open `page`, give `address` when asked,
// and end with one RESULT line.
std::string prompt(std::string_view page, std::string_view address);

// The host of the page address; empty when it is no URL or has no host.
std::string page_host(std::string_view page);

}  // namespace orvel_engine::worker::unsub_agent
