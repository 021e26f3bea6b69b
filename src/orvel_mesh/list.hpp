#pragma once

// The membership list of a mesh: the kinds of computer a server runs on.

#include <array>
#include <cstdint>
#include <string_view>

#include <boost/describe.hpp>

#include "orvel_core/json/describe.hpp"

namespace orvel_mesh::list {

// The kind of computer a server runs on, as the signed membership list says.
enum class Kind : uint8_t { Desktop, Portable };
BOOST_DESCRIBE_ENUM(Kind, Desktop, Portable)

}  // namespace orvel_mesh::list

template <>
inline constexpr std::array<std::string_view, 2> orvel_core::json::enum_texts<orvel_mesh::list::Kind> = {
    "desktop", "portable"};
