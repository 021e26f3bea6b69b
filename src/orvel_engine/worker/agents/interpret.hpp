#pragma once

// A typed search rewritten by the agent server's model into the search
// language: the prompt, and the job that sends it and reads the reply back
// through the search check. The job works only on what it is given; a
// failure, the time limit or an unusable reply leave the search without a
// rewrite, and a connection changed meanwhile leaves it unread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/time.hpp"
#include "orvel_engine/worker/agents/morvane.hpp"
#include "orvel_engine/worker/jobs/done.hpp"

namespace orvel_engine::worker::interpreting {

// How long the model may take to rewrite a search, and the longest search sent.
inline constexpr std::chrono::seconds kRewriteLimit{30};
inline constexpr std::size_t kSearchBytes = 512;

// The rewrite prompt for the trimmed search `text` on the local date `today`.
std::string prompt(std::string_view text, const orvel_core::time::Civil& today);

// Sends `prompt` and answers `request` with the rewritten `text`.
// `generation` is the connection's counter, `started` its value when the job
// was made.
boost::asio::awaitable<Done> rewrite_job(morvane::PromptCall call, morvane::Client client, std::string text,
                                         std::string prompt, std::uint64_t request,
                                         std::shared_ptr<std::atomic<std::uint64_t>> generation,
                                         std::uint64_t started, std::chrono::steady_clock::duration limit);

}  // namespace orvel_engine::worker::interpreting
