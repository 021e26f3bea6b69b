#include "source_imap/mime/decode.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "orvel_mail/base64.hpp"
#include "orvel_mail/html_body.hpp"
#include "orvel_mail/plain_text.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"
#include "source_imap/mime/parts.hpp"

namespace source_imap::mime {

namespace {

using orvel_source::SourceError;

orvel_core::Unexpected<SourceError> protocol() { return orvel_core::Err(SourceError{SourceError::Protocol{}}); }
orvel_core::Unexpected<SourceError> unsupported() { return orvel_core::Err(SourceError{SourceError::Unsupported{}}); }

bool plain_encoding(std::string_view lower) { return lower == "7bit" || lower == "8bit" || lower == "binary"; }

// Base64 classes: 0..63 the value, then line white space, padding, the rest.
constexpr uint8_t kSpace = 64, kPad = 65, kBad = 0xFF;
constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  t.fill(kBad);
  constexpr std::string_view a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < a.size(); ++i) t[static_cast<unsigned char>(a[i])] = static_cast<uint8_t>(i);
  for (char c : {' ', '\t', '\r', '\n'}) t[static_cast<unsigned char>(c)] = kSpace;
  t['='] = kPad;
  return t;
}();

inline uint8_t cls(char c) noexcept { return kClass[static_cast<unsigned char>(c)]; }

bool alphabet(char c) noexcept { return cls(c) < 64; }

// A MIME base64 body as RFC 2045 writes it: groups of four broken by line
// white space, padded at the very end, nothing but white space after.
bool strict_base64(std::string_view in, std::string& out) {
  out.reserve(in.size() / 4 * 3 + 3);
  const char* p = in.data();
  const char* const end = p + in.size();
  uint32_t acc = 0;
  int have = 0;
  while (p < end) {
    if (have == 0 && end - p >= 4) {
      const uint32_t a = cls(p[0]), b = cls(p[1]), c = cls(p[2]), d = cls(p[3]);
      if ((a | b | c | d) < 64) {
        const uint32_t n = (a << 18) | (b << 12) | (c << 6) | d;
        const char bytes[3] = {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
        out.append(bytes, 3);
        p += 4;
        continue;
      }
    }
    const uint8_t k = cls(*p++);
    if (k == kSpace) continue;
    if (k == kBad) return false;
    if (k == kPad) {
      // "xx==" or "xxx=", then only white space.
      if (have < 2) return false;
      if (have == 2) {
        while (p < end && cls(*p) == kSpace) ++p;
        if (p == end || *p != '=') return false;
        ++p;
      }
      while (p < end && cls(*p) == kSpace) ++p;
      if (p != end) return false;
      acc <<= 6 * (4 - have);
      if ((have == 2 ? (acc & 0xFFFF) : (acc & 0xFF)) != 0) return false;
      out += static_cast<char>(acc >> 16);
      if (have == 3) out += static_cast<char>(acc >> 8);
      return true;
    }
    acc = (acc << 6) | k;
    if (++have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8);
      out += static_cast<char>(acc);
      acc = 0;
      have = 0;
    }
  }
  return have == 0;
}

// Quoted-printable as RFC 2045 writes it: "=" is a hex escape or a soft line
// break (white space allowed before the break); any other "=" is malformed.
bool strict_quoted_printable(std::string_view in, std::string& out) {
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const std::size_t eq = in.find('=', i);
    if (eq == std::string_view::npos) {
      out.append(in.substr(i));
      break;
    }
    out.append(in.substr(i, eq - i));
    if (eq + 2 < in.size() && orvel_text::hex_value(in[eq + 1]) >= 0 && orvel_text::hex_value(in[eq + 2]) >= 0) {
      out += static_cast<char>(orvel_text::hex_value(in[eq + 1]) * 16 + orvel_text::hex_value(in[eq + 2]));
      i = eq + 3;
      continue;
    }
    std::size_t j = eq + 1;
    while (j < in.size() && (in[j] == ' ' || in[j] == '\t')) ++j;
    if (j == in.size()) break;  // a soft break that ends the body
    if (in[j] == '\n') {
      i = j + 1;
    } else if (in[j] == '\r' && j + 1 < in.size() && in[j + 1] == '\n') {
      i = j + 2;
    } else {
      return false;
    }
  }
  return true;
}

// Quoted-printable read forgivingly: an "=" that is no escape and no soft
// break stays as it is; with `cut`, an escape cut off at the end is dropped.
std::string tolerant_quoted_printable(std::string_view in, bool cut) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const std::size_t eq = in.find('=', i);
    if (eq == std::string_view::npos) {
      out.append(in.substr(i));
      break;
    }
    out.append(in.substr(i, eq - i));
    i = eq;
    if (i + 1 == in.size()) {
      if (!cut) out += '=';
      break;
    }
    std::size_t j = i + 1;
    while (j < in.size() && (in[j] == ' ' || in[j] == '\t')) ++j;
    if (j < in.size() && in[j] == '\n') {
      i = j + 1;
      continue;
    }
    if (j + 1 < in.size() && in[j] == '\r' && in[j + 1] == '\n') {
      i = j + 2;
      continue;
    }
    if (cut && in.size() - i - 1 < 2) break;
    if (i + 2 < in.size() && orvel_text::hex_value(in[i + 1]) >= 0 && orvel_text::hex_value(in[i + 2]) >= 0) {
      out += static_cast<char>(orvel_text::hex_value(in[i + 1]) * 16 + orvel_text::hex_value(in[i + 2]));
      i += 3;
      continue;
    }
    out += '=';
    ++i;
  }
  return out;
}

// The alphabet characters before the first "=", everything else dropped.
std::string base64_characters(std::string_view in) {
  std::string kept;
  kept.reserve(in.size());
  for (char c : in) {
    if (c == '=') break;
    if (alphabet(c)) kept += c;
  }
  return kept;
}

// Base64 read forgivingly: stray bytes skipped, the data ends at the first
// "=", a dangling last character and stray low bits ignored.
std::string lenient_base64(std::string_view in) {
  const std::string kept = base64_characters(in);
  std::string out;
  out.reserve(kept.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int have = 0;
  for (char c : kept) {
    acc = (acc << 6) | cls(c);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8);
      out += static_cast<char>(acc);
      acc = 0;
      have = 0;
    }
  }
  if (have >= 2) {
    acc <<= 6 * (4 - have);
    out += static_cast<char>(acc >> 16);
    if (have == 3) out += static_cast<char>(acc >> 8);
  }
  return out;
}

// Whether `tail` (1 to 3 bytes) is the start of a well-formed UTF-8
// character that more bytes would complete.
bool incomplete_character(std::string_view tail) {
  const auto lead = static_cast<unsigned char>(tail[0]);
  const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (need <= tail.size()) return false;
  for (int second = 0x80; second <= 0xBF; ++second) {
    std::string whole(tail);
    if (whole.size() == 1) whole += static_cast<char>(second);
    while (whole.size() < need) whole += '\x80';
    if (orvel_text::valid_utf8(whole)) return true;
  }
  return false;
}

}  // namespace

std::optional<Recipe> split_recipe(std::string_view id) {
  std::array<std::string_view, 4> f;
  std::size_t n = 0;
  for (;;) {
    const std::size_t colon = id.find(':');
    if (n == f.size()) return std::nullopt;
    f[n++] = id.substr(0, colon);
    if (colon == std::string_view::npos) break;
    id.remove_prefix(colon + 1);
  }
  if (n != 4) return std::nullopt;
  return Recipe{f[1], f[2], f[3]};
}

Decoded<std::string> decode_transfer(std::string_view id, std::string_view body) {
  const auto r = split_recipe(id);
  if (!r) return protocol();
  if (!token(r->encoding)) return unsupported();
  const std::string lower = orvel_text::ascii_lower(r->encoding);
  if (plain_encoding(lower)) return std::string(body);
  std::string out;
  if (lower == "base64") {
    if (!strict_base64(body, out)) return protocol();
  } else if (lower == "quoted-printable") {
    if (!strict_quoted_printable(body, out)) return protocol();
  } else {
    return protocol();  // an encoding we cannot undo
  }
  return out;
}

Decoded<std::string> Base64Stream::push(std::string_view chunk) {
  if (ended_) return std::string();
  // Every byte is written and the kept ones move the pen: no branch per byte.
  const std::size_t start = pending_.size();
  pending_.resize(start + chunk.size());
  char* w = pending_.data() + start;
  for (char c : chunk) {
    const uint8_t k = cls(c);
    *w = c;
    w += (k < 64) | (k == kPad);
  }
  pending_.resize(static_cast<std::size_t>(w - pending_.data()));
  std::size_t take = pending_.size() / 4 * 4;
  // Earlier pushes took every whole group, so the buffer is short here
  // unless a padded group is still waiting for its end.
  if (const std::size_t eq = pending_.find('='); eq != std::string::npos) {
    const std::size_t e = eq / 4 * 4 + 4;
    if (pending_.size() < e) return std::string();
    ended_ = true;
    take = e;
  }
  std::string out;
  const bool ok = orvel_mail::base64::decode(std::string_view(pending_).substr(0, take), true, out);
  if (ended_) {
    pending_.clear();
  } else {
    pending_.erase(0, take);
  }
  if (!ok) return protocol();
  return out;
}

Decoded<std::string> Base64Stream::finish() {
  if (ended_ || pending_.empty()) return std::string();
  std::string rest;
  rest.swap(pending_);
  std::erase(rest, '=');
  if (rest.size() % 4 == 1) return protocol();
  std::string out;
  if (!orvel_mail::base64::decode(rest, false, out)) return protocol();
  return out;
}

Decoded<std::pair<std::string, std::string>> decode(std::string_view id, std::string_view body) {
  const auto r = split_recipe(id);
  if (!r) return unsupported();
  if ((r->type != "text/plain" && r->type != "text/html") || !token(r->encoding) || !token(r->charset))
    return protocol();
  const std::string lower = orvel_text::ascii_lower(r->encoding);
  std::string bytes;
  if (lower == "base64") {
    bytes = lenient_base64(body);
  } else if (lower == "quoted-printable") {
    bytes = tolerant_quoted_printable(body, false);
  } else {
    bytes = std::string(body);  // nothing to undo, or nothing we know how to
  }
  std::string text = orvel_mail::html_body::decode(std::as_bytes(std::span(bytes.data(), bytes.size())), r->charset);
  if (r->type == "text/html") text = orvel_mail::html_plain_text(text);
  return std::pair{std::move(bytes), std::move(text)};
}

Decoded<std::string> prefix_text(std::string_view id, std::string_view bytes, bool cut) {
  const auto r = split_recipe(id);
  if (!r) return unsupported();
  const std::string encoding = orvel_text::ascii_lower(r->encoding);
  std::string raw;
  if (plain_encoding(encoding)) {
    raw = std::string(bytes);
  } else if (encoding == "quoted-printable") {
    raw = tolerant_quoted_printable(bytes, cut);
  } else if (encoding == "base64") {
    std::string kept = base64_characters(bytes);
    const std::size_t n = kept.size();
    kept.resize(cut ? n / 4 * 4 : (n % 4 == 1 ? n - 1 : n));
    if (!orvel_mail::base64::decode(kept, false, raw)) return protocol();
  } else {
    return unsupported();
  }
  const std::string charset = orvel_text::ascii_lower(r->charset);
  if (charset == "utf-8" || charset == "utf8") {
    if (!orvel_text::valid_utf8(raw)) {
      bool shortened = false;
      for (std::size_t tail = 1; cut && !shortened && tail <= 3 && tail <= raw.size(); ++tail) {
        const std::string_view all(raw);
        if (incomplete_character(all.substr(all.size() - tail)) && orvel_text::valid_utf8(all.substr(0, all.size() - tail))) {
          raw.resize(raw.size() - tail);
          shortened = true;
        }
      }
      if (!shortened) return protocol();
    }
  } else if (charset == "ascii" || charset == "us-ascii") {
    for (char c : raw)
      if (static_cast<unsigned char>(c) >= 0x80) return protocol();
  }
  std::string again = "1:";
  again.append(r->type);
  again += ":binary:";
  again += charset;
  auto d = decode(again, raw);
  if (!d) return orvel_core::Err(std::move(d).error());
  return std::move(d->second);
}

Decoded<std::string> prefix(std::string_view id, std::string_view bytes) {
  auto text = prefix_text(id, bytes, bytes.size() == kPreviewBytes);
  if (!text) return text;
  const std::vector<std::string_view> all = orvel_text::split_white_space(*text);
  std::string joined;
  for (std::size_t i = 0; i < all.size() && i < kPreviewWords; ++i) {
    if (i != 0) joined += ' ';
    joined.append(all[i]);
  }
  std::size_t at = 0;
  for (std::size_t chars = 0; at < joined.size() && chars < kPreviewChars; ++chars)
    at += orvel_text::decode(joined, at).len;
  joined.resize(at);
  return joined;
}

}  // namespace source_imap::mime
