// The pull source over JSON text and bytes.

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "orvel_core/json/detail/found.hpp"
#include "orvel_core/json/source.hpp"
#include "orvel_core/json/writer.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_core::json {

using detail::describe_number;
using detail::describe_string;

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that end the fast scan of a string.
constexpr auto kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

constexpr auto kStringStopUtf8 = [] {
  std::array<bool, 256> t = kStringStop;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}();

// The first byte at or after p that ends a plain run inside a string: a quote,
// a backslash, a control character, or (when checking UTF-8) any non-ASCII byte.
// Takes and returns plain pointers so the loop keeps its cursor in a register.
const char* scan_plain(const char* p, const char* end, bool stop_high) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i bslash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_min_epu8(v, ctl), v));
    int mask = _mm_movemask_epi8(m);
    if (stop_high) mask |= _mm_movemask_epi8(v);
    if (mask) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  const auto& stop = stop_high ? kStringStopUtf8 : kStringStop;
  while (p < end && !stop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// For a valid number token without its sign, out of a double's range: true when
// it is below the range (its first non-zero digit lies right of the point).
bool is_tiny(const char* p, const char* end) {
  int64_t exp10 = -1;  // of the first non-zero digit, counted from the point
  bool found = false;
  while (p < end && *p >= '0' && *p <= '9') {
    if (*p != '0' || found) {
      found = true;
      ++exp10;
    }
    ++p;
  }
  if (p < end && *p == '.') {
    for (++p; p < end && *p >= '0' && *p <= '9'; ++p) {
      if (found) continue;
      --exp10;
      if (*p != '0') found = true;
    }
  }
  int64_t e = 0;
  bool e_neg = false;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) e_neg = *p++ == '-';
    for (; p < end; ++p) e = std::min<int64_t>(e * 10 + (*p - '0'), 1'000'000);
  }
  return exp10 + (e_neg ? -e : e) < 0;
}


}  // namespace

// A short name is taken byte by byte: one wide load of a few narrow stores
// would wait for them to retire.
uint64_t TextSource::name_prefix(std::string_view name) {
  if (name.size() >= 8) {
    uint64_t p;
    std::memcpy(&p, name.data(), 8);
    if constexpr (std::endian::native == std::endian::little) p = __builtin_bswap64(p);
    return p;
  }
  uint64_t p = 0;
  for (size_t i = 0; i < name.size(); ++i)
    p |= uint64_t{static_cast<unsigned char>(name[i])} << (56 - 8 * i);
  return p;
}

// ---- TextSource ----

bool TextSource::set_error(std::string_view msg, const char* at) {
  if (failed_) return false;
  failed_ = true;
  err_.message.assign(msg);
  if (at > end_) at = end_;
  const char* line_start = begin_;
  uint32_t line = 1;
  for (const char* q = begin_; q < at; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  err_.line = line;
  err_.column = static_cast<uint32_t>(at - line_start);
  return false;
}

bool TextSource::fail(std::string_view msg) { return set_error(msg, p_); }
bool TextSource::fail_peek(std::string_view msg) { return set_error(msg, std::min(p_ + 1, end_)); }

namespace {

// What a value's first byte begins (a table: one load instead of a jump).
constexpr auto kPeek = [] {
  std::array<Peek, 256> t{};
  t.fill(Peek::Other);
  t['n'] = Peek::Null;
  t['t'] = Peek::True;
  t['f'] = Peek::False;
  t['"'] = Peek::String;
  t['['] = Peek::Array;
  t['{'] = Peek::Object;
  t['-'] = Peek::Number;
  for (int c = '0'; c <= '9'; ++c) t[c] = Peek::Number;
  return t;
}();

}  // namespace

Peek TextSource::peek() {
  skip_ws();
  if (p_ == end_) return Peek::Eof;
  return kPeek[static_cast<unsigned char>(*p_)];
}

bool TextSource::ident(std::string_view rest) {
  for (char c : rest) {
    if (p_ == end_) return fail("EOF while parsing a value");
    if (*p_++ != c) return fail("expected ident");
  }
  return true;
}

bool TextSource::null() {
  ++p_;
  return ident("ull");
}

bool TextSource::boolean(bool& b) {
  b = *p_ == 't';
  ++p_;
  return ident(b ? "rue" : "alse");
}

bool TextSource::number(Number& n) {
  const char* start = p_;
  bool neg = false;
  if (*p_ == '-') {
    neg = true;
    ++p_;
  }
  if (p_ == end_) return fail("EOF while parsing a value");
  char c = *p_++;
  uint64_t mag = 0;
  bool overflow = false;
  if (c == '0') {
    if (p_ < end_ && *p_ >= '0' && *p_ <= '9') return fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    // 19 digits always fit in 64 bits; only longer runs need the overflow test.
    // A local cursor: stores through p_ would be reloaded after every char read.
    const char* p = p_;
    const char* safe = end_ - p > 18 ? p + 18 : end_;
    mag = static_cast<uint64_t>(c - '0');
    while (p < safe && static_cast<unsigned>(*p - '0') < 10) mag = mag * 10 + static_cast<uint64_t>(*p++ - '0');
    while (p < end_ && static_cast<unsigned>(*p - '0') < 10) {
      uint64_t d = static_cast<uint64_t>(*p - '0');
      if (!overflow && (mag > (UINT64_MAX - d) / 10)) overflow = true;
      if (!overflow) mag = mag * 10 + d;
      ++p;
    }
    p_ = p;
  } else {
    return fail("invalid number");
  }
  bool is_float = overflow;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) return fail_peek("EOF while parsing a value");
    if (!(*p_ >= '0' && *p_ <= '9')) return fail_peek("invalid number");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    is_float = true;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail_peek("EOF while parsing a value");
    if (!(*p_ >= '0' && *p_ <= '9')) return fail_peek("invalid number");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    is_float = true;
  }
  if (!is_float) {
    if (!neg) {
      n.kind = Number::Kind::Unsigned;
      n.u = mag;
      return true;
    }
    if (mag <= static_cast<uint64_t>(INT64_MAX) + 1) {
      n.kind = mag == 0 ? Number::Kind::Unsigned : Number::Kind::Signed;
      n.u = 0;
      n.i = mag == 0 ? 0 : static_cast<int64_t>(0 - mag);
      return true;
    }
  }
  // from_chars takes no leading '+' and gives a correctly rounded double.
  double f = 0;
  auto r = std::from_chars(start, p_, f);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is refused. Which one it is follows from
    // the decimal exponent of the first non-zero digit, not from the exponent's sign.
    if (!is_tiny(start + (neg ? 1 : 0), p_)) return fail("number out of range");
    f = neg ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || !std::isfinite(f)) {
    return fail("number out of range");
  }
  n.kind = Number::Kind::Float;
  n.f = f;
  return true;
}

bool TextSource::parse_string(std::string_view& out) {
  ++p_;  // the opening quote
  const char* run = p_;
  bool copied = false;
  for (;;) {
    p_ = scan_plain(p_, end_, check_utf8_);
    if (p_ == end_) return fail("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (!copied) {
        out = std::string_view(run, static_cast<size_t>(p_ - run));
      } else {
        scratch_.append(run, p_);
        out = scratch_;
      }
      ++p_;
      return true;
    }
    if (c >= 0x80) {
      // A byte at or above 0x80 that decodes to one byte begins no valid
      // sequence.
      const size_t len = orvel_text::decode_slow(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0).len;
      if (len == 1) {
        ++p_;
        return fail("invalid unicode code point");
      }
      p_ += len;
      continue;
    }
    if (c < 0x20) {
      ++p_;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // A backslash escape.
    if (!copied) {
      scratch_.clear();
      copied = true;
    }
    scratch_.append(run, p_);
    ++p_;
    if (p_ == end_) return fail("EOF while parsing a string");
    char e = *p_++;
    switch (e) {
      case '"': scratch_ += '"'; break;
      case '\\': scratch_ += '\\'; break;
      case '/': scratch_ += '/'; break;
      case 'b': scratch_ += '\b'; break;
      case 'f': scratch_ += '\f'; break;
      case 'n': scratch_ += '\n'; break;
      case 'r': scratch_ += '\r'; break;
      case 't': scratch_ += '\t'; break;
      case 'u': {
        auto hex4 = [&](uint32_t& v) {
          v = 0;
          for (int i = 0; i < 4; ++i) {
            if (p_ == end_) return fail("EOF while parsing a string");
            int h = hex_digit(*p_++);
            if (h < 0) return fail("invalid escape");
            v = v * 16 + static_cast<uint32_t>(h);
          }
          return true;
        };
        uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (p_ == end_) return fail("EOF while parsing a string");
          if (*p_ != '\\') return fail("unexpected end of hex escape");
          ++p_;
          if (p_ == end_) return fail("EOF while parsing a string");
          if (*p_ != 'u') {
            ++p_;
            return fail("unexpected end of hex escape");
          }
          ++p_;
          uint32_t lo = 0;
          if (!hex4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        orvel_text::append_utf8(scratch_, cp);
        break;
      }
      default: return fail("invalid escape");
    }
    run = p_;
  }
}

bool TextSource::string(std::string_view& s) { return parse_string(s); }

bool TextSource::enter() {
  if (--depth_ == 0) return fail_peek("recursion limit exceeded");
  ++p_;
  return true;
}

bool TextSource::begin_object() { return enter(); }
bool TextSource::begin_array() { return enter(); }

int TextSource::next_key(bool& first, std::string_view& key) {
  skip_ws();
  if (p_ == end_) return fail_peek("EOF while parsing an object"), -1;
  if (*p_ == '}') return 0;
  if (*p_ == ',' && !first) {
    ++p_;
    skip_ws();
  } else if (!first) {
    return fail_peek("expected `,` or `}`"), -1;
  }
  first = false;
  if (p_ == end_) return fail_peek("EOF while parsing a value"), -1;
  if (*p_ == '"') return parse_string(key) ? 1 : -1;
  if (*p_ == '}') return fail_peek("trailing comma"), -1;
  return fail_peek("key must be a string"), -1;
}

bool TextSource::colon() {
  skip_ws();
  if (p_ == end_) return fail_peek("EOF while parsing an object");
  if (*p_ != ':') return fail_peek("expected `:`");
  ++p_;
  return true;
}

bool TextSource::end_object() {
  skip_ws();
  if (p_ < end_ && *p_ == '}') {
    ++p_;
    leave();
    return true;
  }
  if (p_ == end_) return fail_peek("EOF while parsing an object");
  if (*p_ == ',') return fail_peek("trailing comma");
  return fail_peek("trailing characters");
}

bool TextSource::close_single() {
  skip_ws();
  if (p_ == end_) return fail("EOF while parsing an object");
  if (*p_ != '}') return fail("expected value");
  ++p_;
  leave();
  return true;
}

int TextSource::next_element(bool& first) {
  skip_ws();
  if (p_ == end_) return fail_peek("EOF while parsing a list"), -1;
  if (*p_ == ']') return 0;
  if (*p_ == ',' && !first) {
    ++p_;
    skip_ws();
  } else if (!first) {
    return fail_peek("expected `,` or `]`"), -1;
  }
  first = false;
  if (p_ == end_) return fail_peek("EOF while parsing a value"), -1;
  if (*p_ == ']') return fail_peek("trailing comma"), -1;
  return 1;
}

bool TextSource::end_array() {
  ++p_;
  leave();
  return true;
}

bool TextSource::end_fixed_array() {
  skip_ws();
  if (p_ == end_) return fail_peek("EOF while parsing a list");
  if (*p_ == ']') {
    ++p_;
    leave();
    return true;
  }
  if (*p_ == ',') {
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == ']') return fail_peek("trailing comma");
  }
  return fail_peek("trailing characters");
}

bool TextSource::skip_value() {
  switch (peek()) {
    case Peek::Eof: return eof_value();
    case Peek::Null: return null();
    case Peek::True:
    case Peek::False: {
      bool b;
      return boolean(b);
    }
    case Peek::Number: {
      Number n;
      return number(n);
    }
    case Peek::String: {
      std::string_view s;
      return parse_string(s);
    }
    case Peek::Array: {
      if (!begin_array()) return false;
      bool first = true;
      for (;;) {
        int r = next_element(first);
        if (r < 0) return false;
        if (r == 0) return end_array();
        if (!skip_value()) return false;
      }
    }
    case Peek::Object: {
      if (!begin_object()) return false;
      bool first = true;
      std::string_view key;
      for (;;) {
        int r = next_key(first, key);
        if (r < 0) return false;
        if (r == 0) return end_object();
        if (!colon() || !skip_value()) return false;
      }
    }
    case Peek::Other: break;
  }
  return fail_peek("expected value");
}

bool TextSource::finish() {
  skip_ws();
  if (p_ != end_) return fail_peek("trailing characters");
  return true;
}

bool TextSource::invalid_type_found(std::string_view found, std::string_view expected) {
  return fail(detail::type_error(found, expected));
}

bool TextSource::invalid_type(std::string_view expected) {
  switch (peek()) {
    case Peek::Eof: return eof_value();
    case Peek::Null:
      if (!null()) return false;
      return invalid_type_found("null", expected);
    case Peek::True:
    case Peek::False: {
      bool b;
      if (!boolean(b)) return false;
      return invalid_type_found(b ? "boolean `true`" : "boolean `false`", expected);
    }
    case Peek::Number: {
      Number n;
      if (!number(n)) return false;
      return invalid_type_found(describe_number(n), expected);
    }
    case Peek::String: {
      std::string_view s;
      if (!parse_string(s)) return false;
      return invalid_type_found(describe_string(s), expected);
    }
    case Peek::Array: return invalid_type_found("sequence", expected);
    case Peek::Object: return invalid_type_found("map", expected);
    case Peek::Other: break;
  }
  return fail_peek("expected value");
}

bool TextSource::invalid_value(std::string_view found, std::string_view expected) {
  return fail(detail::value_error(found, expected));
}

bool TextSource::invalid_length(uint64_t n, std::string_view expected) {
  return fail(detail::length_error(n, expected));
}

}  // namespace orvel_core::json
