#pragma once

// Short ready-made replies to the newest message of a conversation: the
// prompt, the reading of the model's lines, the process-wide memory of the
// replies already made for a message, and the job that asks the server.
// Everything here may run on any thread; the memory is guarded by one lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_engine/worker/agents/morvane.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_store/knowing/writing.hpp"

namespace orvel_engine::worker::chips {

// How many messages are remembered, how many messages and examples go into
// a prompt, the last message's bytes the example search is given, and the
// longest reply taken, in characters.
inline constexpr std::size_t kRemembered = 64;
inline constexpr std::size_t kMessages = 3;
inline constexpr std::size_t kExamples = 2;
inline constexpr std::size_t kQueryBytes = 300;
inline constexpr std::size_t kReplyChars = 60;

// The replies remembered for `message` of `account` (the oldest entry
// first), possibly none; nothing when it was not asked about.
std::optional<std::vector<std::string>> asked(std::string_view account, std::string_view message);
// Remembers `replies` for `message` of `account`, the oldest entry dropped
// first when kRemembered are held.
void remember(std::string_view account, std::string_view message, std::vector<std::string> replies);

// The prompt for the context's messages (already the newest few) and the
// examples of the person's writing.
std::string prompt(const orvel_store::writing::Context& context,
                   const std::vector<orvel_store::writing::Example>& examples, std::int64_t now_ms);

// The two or three replies of the model's text, or none: for "NONE", or a
// text of any other shape.
std::vector<std::string> parse(std::string_view text);

// Asks the server for replies to `message` and answers `request` with
// them, remembering them; a connection set up again since `started` answers
// with no message and no replies and remembers nothing.
boost::asio::awaitable<Done> suggest_job(morvane::HttpCall call, morvane::Client client, std::string prompt,
                                         std::string account, std::string message, std::uint64_t request,
                                         std::shared_ptr<std::atomic<std::uint64_t>> generation,
                                         std::uint64_t started);

}  // namespace orvel_engine::worker::chips
