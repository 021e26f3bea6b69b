#pragma once

// The membership list of a mesh: the kinds of computer a server runs on.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "orvel_core/json/describe.hpp"
#include "orvel_mesh/identity.hpp"

namespace orvel_mesh::list {

// The kind of computer a server runs on, as the signed membership list says.
enum class Kind : uint8_t { Desktop, Portable };
BOOST_DESCRIBE_ENUM(Kind, Desktop, Portable)

// The id of the device holding `key`: the first 8 bytes of the SHA-256 of
// its 65 bytes, as 16 lower-case hexadecimal digits.
std::string device_id(const identity::PublicKey& key);

}  // namespace orvel_mesh::list

template <>
inline constexpr std::array<std::string_view, 2> orvel_core::json::enum_texts<orvel_mesh::list::Kind> = {
    "desktop", "portable"};
