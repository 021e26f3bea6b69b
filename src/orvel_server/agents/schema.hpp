#pragma once

// The check of tool arguments and preference values against the program's
// own input schemas: the small part of JSON Schema those schemas use, with
// `pattern` recognising only the patterns that occur in them. Yes or no
// only; the caller words the refusal. Pure; any thread.

#include <string_view>

#include "orvel_core/json/value.hpp"

namespace orvel_server::agents::catalog {

bool matches_schema(const orvel_core::json::Value& value, const orvel_core::json::Value& schema);
// Whether the pattern is one of the known ones and the text matches it.
bool valid_pattern(std::string_view text, std::string_view pattern);

}  // namespace orvel_server::agents::catalog
