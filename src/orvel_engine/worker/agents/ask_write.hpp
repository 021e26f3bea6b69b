#pragma once

// The written answer to a question over mail: one prompt to the agent
// server's model, read back through the answer's checks. The job works only
// on what it is given; whatever goes wrong (no reply, a failure, the time
// limit, a connection changed meanwhile) leaves the unwritten answer, which
// is then no longer writable.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/know.hpp"
#include "orvel_engine/worker/agents/morvane.hpp"
#include "orvel_engine/worker/jobs/done.hpp"

namespace orvel_engine::worker::asking {

// How long the model may take to write: the limit of text generation.
inline constexpr std::chrono::seconds kWriteLimit{30};

// The reply of the model to `prompt`, or none when `call` is empty, fails
// or gives nothing within `limit` (the exchange is then dropped).
boost::asio::awaitable<std::optional<std::string>> reply_within(morvane::PromptCall call, morvane::Client client,
                                                                std::string prompt,
                                                                std::chrono::steady_clock::duration limit);

// Sends `prompt` through `call` and answers `request` with `asked` finished
// by the reply, or as it was when none came within `limit` or the
// connection's counter `generation` no longer holds `started`, its value
// when the job was made.
boost::asio::awaitable<Done> write_job(morvane::PromptCall call, morvane::Client client,
                                       orvel_api::know::Asked asked, std::string prompt, std::uint64_t request,
                                       std::shared_ptr<std::atomic<std::uint64_t>> generation,
                                       std::uint64_t started, std::chrono::steady_clock::duration limit);

}  // namespace orvel_engine::worker::asking
