#pragma once

// The files a draft carries over from a stored message: a forward's, or a
// continued server draft's. Each is attached as a part that is fetched in
// the background (attach_part). Owner thread.

#include <string>
#include <utility>
#include <vector>

#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"
#include "orvel_mail/draft.hpp"
#include "orvel_store/attachment_cache.hpp"

namespace orvel_engine::worker {

class Worker;

// Inline images smaller than this (logos, spacers) stay behind.
inline constexpr std::uint64_t kSmallestInlineImage = 2048;

// The part ids to carry over, in order: every part that is not shown inside
// the body, then the inline images of at least 2,048 bytes. Pure.
std::vector<std::string> carried_parts(const std::vector<std::pair<std::string, orvel_store::attach::PartFacts>>& facts);

// Attaches the carried parts of the account's message `message` to `draft`
// while it has room, passing over a part that cannot be attached; the draft
// as last saved. A message in no stored conversation leaves it unchanged.
orvel_core::Result<orvel_mail::Draft, orvel_api::fault::Fault> forward_files(Worker& w, orvel_mail::Draft draft,
                                                                             const std::string& account,
                                                                             const std::string& message);

}  // namespace orvel_engine::worker
