#pragma once

// What all the mesh code shares: its one error kind and the digest and
// short hex ids that name servers, devices and meshes. Pure; any thread.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace orvel_mesh {

// Why a mesh operation refused. `Invalid`: bad input, a refused key or a
// broken rule; `OtherMachine`: a key file made on another machine;
// `Removed`: this server, or the member an edit would add, was taken out of
// the mesh; `OtherMesh`: a copy of another mesh's list.
enum class Error : std::uint8_t { Invalid, OtherMachine, Removed, OtherMesh };

using Digest = std::array<std::uint8_t, 32>;

// The bytes of a text, for the byte-string helpers.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// SHA-256 of the parts joined in order.
Digest sha256(std::initializer_list<std::span<const std::uint8_t>> parts);

// Lower-case hex of the first 8 bytes (of fewer, when there are fewer): the
// 16 digits of a server, device or mesh id taken from a digest.
std::string hex16(std::span<const std::uint8_t> bytes);

// Whether `text` is exactly 16 lower-case hex digits.
bool is_hex16(std::string_view text);

}  // namespace orvel_mesh
