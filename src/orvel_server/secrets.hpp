#pragma once

// The service's secrets from the system's random source, and the digests
// that key and compare them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvel_server::secrets {

// `n` bytes from the system's random source; none when it fails.
std::optional<std::string> random_bytes(std::size_t n);

// Two lower-case hexadecimal digits a byte, high half first.
std::string hex(std::string_view bytes);

// The 32 bytes of SHA-256 and of HMAC-SHA256.
std::string sha256(std::string_view bytes);
std::string hmac_sha256(std::string_view key, std::string_view message);

// Whether two texts of the same length are equal, in a time that depends on
// the length alone.
bool same_bytes(std::string_view a, std::string_view b);

}  // namespace orvel_server::secrets
