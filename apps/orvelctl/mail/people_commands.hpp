#pragma once

// The commands that touch people and message parts: `people` searches the
// correspondents and times the search, `images` lists, allows and forbids the
// senders whose remote images always show, and `attachment` fetches (or
// saves) one attachment while printing its transfer progress.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "orvel_api/reader_progress.hpp"
#include "orvelctl/engine_session.hpp"
#include "orvelctl/reading/view_commands.hpp"

namespace orvelctl::engine {

// How long `attachment` waits for its reply.
inline constexpr std::chrono::milliseconds kAttachmentLimit{600'000};

// The next transfer progress message available without waiting; nothing when
// none is (the subscription empty, lagged or closed).
using TakeProgress = std::function<std::optional<orvel_api::reader::TransferProgress>()>;

// The p50 and p95 of the people timings: the times at positions n/2 and
// ((n - 1) * 95) / 100 once sorted; `times` is not empty.
std::pair<std::uint64_t, std::uint64_t> percentiles(std::vector<std::uint64_t> times);

// The commands, `words` holding the command word first.
Outcome people(Link& link, Words words);
Outcome images(Link& link, Words words);
Outcome attachment(Link& link, Words words, const TakeProgress& take,
                   std::chrono::milliseconds limit = kAttachmentLimit);

// `attachment` as a row of the engine word table: subscribed to the engine's
// transfer progress before anything is sent.
Outcome attachment_call(Call& call);

}  // namespace orvelctl::engine
