#pragma once

// Internal to the JSON sources: the texts that describe a found value in errors.

#include <cstdint>
#include <string>
#include <string_view>

#include "orvel_core/json/number.hpp"

namespace orvel_core::json::detail {

std::string describe_number(const Number& n);  // "integer `5`", "floating point `0.5`"
std::string describe_string(std::string_view v);  // "string \"a\""

// "invalid type: <found>, expected <expected>", "invalid value: ...", "invalid length <n>, ...".
std::string type_error(std::string_view found, std::string_view expected);
std::string value_error(std::string_view found, std::string_view expected);
std::string length_error(uint64_t n, std::string_view expected);

}  // namespace orvel_core::json::detail
