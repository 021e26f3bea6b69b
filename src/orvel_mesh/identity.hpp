#pragma once

// A device's identity as the mesh and the service see it: its P-256 public
// key and that key's text form, the text a device signs while pairing, and
// the check of such a signature.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel_mesh::identity {

// Bytes as URL-safe base64 without padding (the form of key texts, and of
// the service's secrets and codes).
std::string base64url(std::span<const std::uint8_t> bytes);
std::string base64url(std::string_view bytes);

// The bytes of unpadded URL-safe base64, none for any other text: a stray
// character, padding, a length no encoding has, or spare bits left set.
std::optional<std::vector<std::uint8_t>> from_base64url(std::string_view text);

// An uncompressed P-256 point: 0x04, then x and y of 32 bytes each.
struct PublicKey {
  std::array<std::uint8_t, 65> bytes{};

  // The key of a text of exactly 65 bytes in unpadded URL-safe base64 whose
  // first byte is 4; none otherwise. The point itself is checked by `verify`.
  static std::optional<PublicKey> parse(std::string_view text);
  std::string text() const;

  bool operator==(const PublicKey&) const = default;
};

// The text a device signs to prove that it holds its key while pairing: the
// tag, then the server id, the code and the host, one a line.
std::string pairing_proof(std::string_view server_id, std::string_view code, std::string_view host);

// Whether `signature` (ECDSA P-256 over SHA-256, DER) is valid for `message`
// under `key`. A key that is no point of the curve verifies nothing.
bool verify(const PublicKey& key, std::string_view message, std::span<const std::uint8_t> signature);

}  // namespace orvel_mesh::identity
