#pragma once

// Where a search matched inside one conversation beyond its row: the
// addresses of its people that the query's terms occur in, and a piece of a
// message around the first match of its words.

#include <optional>
#include <vector>

#include "orvel_api/list_search.hpp"
#include "orvel_store/search.hpp"

namespace orvel_store::search {

struct MatchContext {
  std::vector<orvel_api::list::AddressMatch> addresses;  // at most 8, senders first
  std::optional<orvel_api::list::Excerpt> body;
  bool operator==(const MatchContext&) const = default;
};

// The excerpt of `text` (whitespace already collapsed) around the first of
// the merged `spans` of the body terms; `terms` mark the excerpt anew.
orvel_api::list::Excerpt excerpt(std::string_view text, const std::vector<Span>& spans,
                                 const std::vector<std::string>& terms);

}  // namespace orvel_store::search
