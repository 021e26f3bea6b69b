#pragma once

// Reading base64url (RFC 4648 section 5), as the Gmail API writes message
// data, identity providers write token payloads and devices write their
// keys and signatures. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "orvel_core/secret.hpp"

namespace orvel_core {

// The bytes of canonical base64url text: no stray bits in the last character.
// With `padded` the text is whole quads ending in the padding its length
// needs; without, it holds no "=" at all. None for anything else.
inline std::optional<std::vector<std::byte>> from_base64url(std::string_view text, bool padded) {
  const auto sextet = [](char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
    if (pad != (4 - text.size() % 4) % 4) return std::nullopt;
  }
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::byte> out;
  out.reserve(text.size() / 4 * 3 + 2);
  // A refused text leaves none of what was decoded of it behind: it may be
  // a key.
  const auto refuse = [&out]() -> std::optional<std::vector<std::byte>> {
    out.resize(out.capacity());
    wipe_bytes(out.data(), out.size());
    return std::nullopt;
  };
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = sextet(c);
    if (v < 0) return refuse();
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::byte>((acc >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return refuse();
  return out;
}

}  // namespace orvel_core
