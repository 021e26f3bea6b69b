#pragma once

// The id of a tested IMAP set-up the engine keeps ready: one UUID, in JSON its
// 36-character hyphenated lower-case text.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_core/json/source.hpp"

namespace orvel_api::accounts {

struct TestedImap {
  std::array<uint8_t, 16> uuid{};

  // Only the hyphenated 8-4-4-4-12 form of hexadecimal digits.
  static std::optional<TestedImap> parse(std::string_view text);
  std::string text() const;  // lower case

  bool operator==(const TestedImap&) const = default;
  std::strong_ordering operator<=>(const TestedImap&) const = default;
};

std::string describe_string(std::string_view s);

template <class Src>
bool json_read(Src& s, TestedImap& out) {
  using orvel_core::json::Peek;
  Peek pk = s.peek();
  if (pk == Peek::String) {
    std::string_view v;
    if (!s.string(v)) return false;
    auto id = TestedImap::parse(v);
    if (!id) return s.invalid_value(describe_string(v), "UUID");
    out = *id;
    return true;
  }
  if (pk == Peek::Eof) return s.eof_value();
  return s.invalid_type("UUID");
}

template <class W>
void json_write(W& w, const TestedImap& id) {
  w.string(id.text());
}

// TestedImap(67e55044-10b1-426f-9247-bb680e5fe0c8)
void json_debug(std::string& out, const TestedImap& id);

}  // namespace orvel_api::accounts
