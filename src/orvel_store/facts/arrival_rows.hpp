#pragma once

// The new-mail feed as readers take it: one row per arrival with what a
// notice shows of its message, and the newest sequence number of the feed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvel_store::arrivals {

struct ArrivalRow {
  std::int64_t seq = 0;
  std::string a;
  std::string entry;
  std::string conversation;
  std::int64_t at_ms = 0;    // when the message was stored
  std::int64_t date_ms = 0;  // the message's date
  std::string author;        // the sender's stored name
  std::optional<std::string> endpoint;  // the sender's address
  std::string title;         // the conversation's title
  std::string preview;
  bool operator==(const ArrivalRow&) const = default;
};

// Rows in sequence order; `newest` is the highest sequence number of the
// whole feed, read in the same transaction before the rows.
struct Feed {
  std::vector<ArrivalRow> rows;
  std::int64_t newest = 0;
  bool operator==(const Feed&) const = default;
};

}  // namespace orvel_store::arrivals
