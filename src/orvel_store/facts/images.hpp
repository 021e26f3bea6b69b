#pragma once

// The image permission table's records and the sender key it is kept under.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/mail_box.hpp"
#include "orvel_api/mail_card.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store::images {

// The key of a sender: trimmed, the part inside the last angle brackets when
// there are any, lower case, 1 to 320 bytes without white space; an address
// whose domain holds a dot, or a domain holding a dot as "@domain". None for
// anything else.
std::optional<std::string> normalize(std::string_view sender);

// A message whose remote images may be fetched ahead: one with a stored HTML
// body.
struct PrefetchCandidate {
  std::string account;
  std::string conversation;
  std::string message;
  std::int64_t date_ms = 0;
  std::string author;
  std::optional<std::string> endpoint;
  std::string preview;
  bool operator==(const PrefetchCandidate&) const = default;
};

// Up to `limit` inbox messages dated at `since_ms` or later with a stored
// HTML body, in no junk, trash or drafts folder and not on their way to junk
// or trash by a queued write-back; unread first, then newest first.
Result<std::vector<PrefetchCandidate>> image_prefetch_candidates(Connection& conn, std::int64_t since_ms,
                                                                 std::int64_t limit);
// The message as a candidate when it has a stored HTML body; none otherwise.
Result<std::vector<PrefetchCandidate>> arrival_image_candidate(Connection& conn, std::string_view account,
                                                               std::string_view message);

}  // namespace orvel_store::images
