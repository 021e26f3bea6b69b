#pragma once

// The query of a request target read as form pairs, for the routes that take
// their arguments there, and the one path segment a route takes as its
// parameter.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvel_server::http {

using Query = std::map<std::string, std::string>;

// The text after the first '?' of the target; empty when there is none.
std::string_view query_text(std::string_view target);

// The pairs of the target's query: '+' is a space and "%XX" a byte; a key
// given twice keeps its last value; a pair without '=' has an empty value.
// None when a '%' lacks its two hexadecimal digits or a decoded text is not
// UTF-8: such a query is answered 400.
std::optional<Query> query(std::string_view target);

// A path segment as its route's handler takes it: "%XX" is a byte, '+' stays
// itself. None when a '%' lacks its two hexadecimal digits or the decoded
// text is not UTF-8: the router answers such a path 400.
std::optional<std::string> segment(std::string_view raw);

}  // namespace orvel_server::http
