#pragma once

// The arrivals feed: messages that came in while the account's arrivals are
// watched, for new-mail notices.

#include <cstdint>
#include <string_view>

#include "orvel_store/sql.hpp"

namespace orvel_store::arrivals {

// How long before the arrival base a message may be dated and still be noted.
inline constexpr std::int64_t kBaseSlackMs = 600000;

// Notes a newly stored message when its account has an arrival base and the
// message is dated at most ten minutes before it; keeps the account's 1000
// newest arrivals. Runs inside the caller's transaction.
Result<void> note(Connection& conn, std::string_view account, std::string_view entry,
                  std::string_view conversation, std::int64_t date_ms);

// Whether the message of that conversation is stored completely enough to
// show: no cut part and no recorded problem, no downloadable text part still
// missing, and every inline image named by a content id stored.
Result<bool> body_complete(Connection& conn, std::string_view account, std::string_view conversation,
                           std::string_view entry);

}  // namespace orvel_store::arrivals
