#pragma once

// The search text a person types, or keeps in a split inbox's definition: its
// tokens ("key:value" or plain, double quotes holding spaces together), the
// text handed on to the full-text index's query language, and the search for a
// split's unread mail. Pure functions over UTF-8 text; they never fail.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/describe.hpp"

namespace orvel_core::search_text {

// One token; its raw text is the search text from start to end as typed.
struct Token {
  // After the first colon for a keyed token, else the whole token; leading and
  // trailing double quotes removed.
  std::string value;
  // For a keyed token, the part before the colon in ASCII lower case.
  std::optional<std::string> key;
  std::size_t start = 0;  // byte offset of the first character
  std::size_t end = 0;    // byte offset just past the last character
  bool operator==(const Token&) const = default;
};
ORVEL_RECORD(Token, value, key, start, end)

// The tokens of a search text, in order.
std::vector<Token> tokens(std::string_view text);

// The search text rewritten for the index: negated terms and empty keys left
// out, "from:me" (to, cc) spread over the person's own addresses `mine`, and
// "is:" / "has:" words the index does not know handed on as plain words.
std::string engine_text(std::string_view text, std::span<const std::string> mine);

// "is:unread " followed by text: the search for the unread mail of a split
// whose query is `query`. None when the query holds only read mail, or when
// text is empty or the result would pass 1024 bytes.
std::optional<std::string> unread_split_text(std::string_view query, std::string_view text);

}  // namespace orvel_core::search_text
