#include "orvel_mail/base64.hpp"

#include <array>
#include <cstdint>

namespace orvel_mail::base64 {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for the alphabet, 0xFF for every other byte.
constexpr std::array<uint8_t, 256> kValues = [] {
  std::array<uint8_t, 256> t{};
  t.fill(0xFF);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}();

inline uint32_t value(char c) noexcept { return kValues[static_cast<unsigned char>(c)]; }

}  // namespace

bool decode(std::string_view text, bool padded, std::string& out) {
  std::size_t pad = 0;
  if (padded) {
    if (text.size() % 4 != 0) return false;
    if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
    text.remove_suffix(pad);
  }
  const std::size_t tail = text.size() % 4;
  if (tail == 1) return false;
  const std::size_t whole = text.size() - tail;
  const std::size_t start = out.size();
  out.resize(start + whole / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  char* w = out.data() + start;
  const char* r = text.data();
  // Whole groups: any byte outside the alphabet sets a high bit of `bad`.
  uint32_t bad = 0;
  for (std::size_t i = 0; i < whole; i += 4, r += 4, w += 3) {
    const uint32_t a = value(r[0]), b = value(r[1]), c = value(r[2]), d = value(r[3]);
    bad |= a | b | c | d;
    const uint32_t n = (a << 18) | (b << 12) | (c << 6) | d;
    w[0] = static_cast<char>(n >> 16);
    w[1] = static_cast<char>(n >> 8);
    w[2] = static_cast<char>(n);
  }
  if (tail != 0) {
    const uint32_t a = value(r[0]), b = value(r[1]), c = tail == 3 ? value(r[2]) : 0;
    bad |= a | b | c;
    const uint32_t n = (a << 18) | (b << 12) | (c << 6);
    // Bits past the last whole byte must be zero.
    if ((bad & 0x80) == 0 && (tail == 2 ? (n & 0xFFFF) : (n & 0xFF)) != 0) bad |= 0x80;
    w[0] = static_cast<char>(n >> 16);
    if (tail == 3) w[1] = static_cast<char>(n >> 8);
  }
  if ((bad & 0x80) != 0) {
    out.resize(start);
    return false;
  }
  return true;
}

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest != 0) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace orvel_mail::base64
