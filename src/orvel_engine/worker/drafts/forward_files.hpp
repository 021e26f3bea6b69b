#pragma once

// The files a draft carries over from a stored message: a forward's, or a
// continued server draft's. Each is attached as a part that is fetched in
// the background (attach_part); the drafts role does it (Drafts::forward_files).
// Owner thread.

#include <string>
#include <utility>
#include <vector>

#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"
#include "orvel_mail/draft.hpp"
#include "orvel_store/intake/attachment_cache.hpp"

namespace orvel_engine::worker {

// Inline images smaller than this (logos, spacers) stay behind.
inline constexpr std::uint64_t kSmallestInlineImage = 2048;

// The part ids to carry over, in order: every part that is not shown inside
// the body, then the inline images of at least 2,048 bytes. Pure.
std::vector<std::string> carried_parts(const std::vector<std::pair<std::string, orvel_store::attach::PartFacts>>& facts);

}  // namespace orvel_engine::worker
