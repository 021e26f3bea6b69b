#pragma once

// Leaving a mailing list through the agent server's browsing agent: the page
// is checked, one agent session is opened with its risky permissions denied,
// prompted to unsubscribe on the page, waited for, read back from its last
// RESULT line and archived. Runs in progress are kept per profile, account
// and page so that two never overlap. The run works only on what it is
// given; every failure of the session is one of the outcomes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"
#include "orvel_engine/worker/agents/morvane.hpp"
#include "orvel_engine/worker/jobs/done.hpp"

namespace orvel_engine::worker::unsub_agent {

// Adds the run's key; false when a run with that key is in progress.
bool start_running(std::string_view profile, std::string_view account, std::string_view page);
void stop_running(std::string_view profile, std::string_view account, std::string_view page);

// The agent's whole instruction.
std::string prompt(std::string_view page, std::string_view address);

namespace session {

// How long each exchange may take.
struct Limits {
  std::chrono::milliseconds open{10'000}, ask{10'000}, idle{180'000}, reply{10'000}, interrupt{5'000},
      archive{5'000};
};

// The verdict of the agent's reply: its last line that begins "RESULT:".
UnsubOutcome said(std::string_view text);

// The session id, or Away (unreachable, password refused) or Failed.
boost::asio::awaitable<orvel_core::Result<std::string, UnsubOutcome>> open(const morvane::HttpCall& call,
                                                                         const morvane::Client& client,
                                                                         std::string_view title,
                                                                         std::chrono::milliseconds limit);
// The newest assistant message's text parts joined by "\n"; none without one.
boost::asio::awaitable<std::optional<std::string>> reply(const morvane::HttpCall& call,
                                                         const morvane::Client& client, std::string_view id,
                                                         std::chrono::milliseconds limit);

// The whole run; a refused page is the gate's fault. The client's password
// is wiped when it ends.
boost::asio::awaitable<orvel_core::Result<UnsubOutcome, orvel_api::fault::Fault>> unsubscribe(
    morvane::HttpCall call, std::string page, morvane::Client client, std::string address, std::string title,
    Limits limits = {});

}  // namespace session

}  // namespace orvel_engine::worker::unsub_agent
