#pragma once

// Byte fields inside JSON records: one JSON string of standard base64 (the
// RFC 4648 alphabet with "=" padding, no line breaks), read back strictly so
// that every byte string has exactly one accepted text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_core/json/source.hpp"

namespace orvel_api::bytes {

// Standard base64 with padding; empty bytes give the empty text.
std::string encode(std::span<const uint8_t> data);
void append_encoded(std::string& out, std::span<const uint8_t> data);

// The bytes of canonical standard base64: only the alphabet, the padding
// present and correct, no stray bits in the last character. None otherwise.
std::optional<std::vector<uint8_t>> decode(std::string_view text);

inline constexpr std::string_view kNotBase64 = "not base64";

// Writes the bytes as one JSON string.
template <class W>
void serialize(W& w, std::span<const uint8_t> data) {
  w.string(encode(data));
}

// Reads one JSON string of canonical base64. Anything but a string is refused
// expecting "a string"; a string that does not decode with "not base64".
template <class Src>
bool deserialize(Src& s, std::vector<uint8_t>& out) {
  using orvel_core::json::Peek;
  Peek pk = s.peek();
  if (pk == Peek::String) {
    std::string_view text;
    if (!s.string(text)) return false;
    auto d = decode(text);
    if (!d) return s.custom(kNotBase64);
    out = std::move(*d);
    return true;
  }
  if (pk == Peek::Eof) return s.eof_value();
  return s.invalid_type("a string");
}

// A byte string of a record: base64 in JSON, a list of numbers in debug text.
struct Bytes {
  std::vector<uint8_t> data;

  Bytes() = default;
  explicit Bytes(std::vector<uint8_t> d) : data(std::move(d)) {}
  Bytes(std::initializer_list<uint8_t> d) : data(d) {}

  bool empty() const { return data.empty(); }
  size_t size() const { return data.size(); }
  bool operator==(const Bytes&) const = default;
};

template <class Src>
bool json_read(Src& s, Bytes& out) {
  return deserialize(s, out.data);
}
template <class W>
void json_write(W& w, const Bytes& b) {
  serialize(w, b.data);
}
// "[0, 1]"
void json_debug(std::string& out, const Bytes& b);

}  // namespace orvel_api::bytes
