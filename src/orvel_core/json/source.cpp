#include "orvel_core/json/source.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "orvel_core/json/writer.hpp"

namespace orvel_core::json {

std::string describe_float(double f) {
  std::string s = "floating point `";
  append_f64(s, f);
  s += '`';
  return s;
}

void append_debug_quoted(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Decode one UTF-8 character (the input is valid UTF-8).
    uint32_t cp = c;
    size_t len = 1;
    if (c >= 0xF0 && i + 3 < s.size() + 0) {
      cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      len = 2;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        // Controls, DEL, C1 controls and the invisible line and bidi marks are escaped.
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 ||
            (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF ||
            cp == 0x200B || cp == 0x200E || cp == 0x200F) {
          char buf[16];
          out += "\\u{";
          auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
          out.append(buf, r.ptr);
          out += '}';
        } else {
          out.append(s.data() + i, len);
        }
    }
    i += len;
  }
  out += '"';
}

namespace {

std::string describe_number(const Number& n) {
  std::string s;
  switch (n.kind) {
    case Number::Kind::Unsigned:
      s = "integer `";
      append_u64(s, n.u);
      s += '`';
      return s;
    case Number::Kind::Signed:
      s = "integer `";
      append_i64(s, n.i);
      s += '`';
      return s;
    case Number::Kind::Float: return describe_float(n.f);
  }
  return s;
}

std::string describe_string(std::string_view v) {
  std::string s = "string ";
  append_debug_quoted(s, v);
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the valid UTF-8 character at p, or 0.
size_t utf8_char(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](size_t i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;
    if (c == 0xED && p[1] > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] > 0x8F) return 0;
    return 4;
  }
  return 0;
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

Peek TextSource::peek() {
  skip_ws();
  if (p_ == end_) return Peek::Eof;
  switch (*p_) {
    case 'n': return Peek::Null;
    case 't': return Peek::True;
    case 'f': return Peek::False;
    case '"': return Peek::String;
    case '[': return Peek::Array;
    case '{': return Peek::Object;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Peek::Number;
    default: return Peek::Other;
  }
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
      size_t len = utf8_char(reinterpret_cast<const unsigned char*>(p_),
                             reinterpret_cast<const unsigned char*>(end_));
      if (len == 0) {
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
        append_utf8(scratch_, cp);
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
  std::string m = "invalid type: ";
  m += found;
  m += ", expected ";
  m += expected;
  return fail(m);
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
  std::string m = "invalid value: ";
  m += found;
  m += ", expected ";
  m += expected;
  return fail(m);
}

bool TextSource::invalid_length(uint64_t n, std::string_view expected) {
  std::string m = "invalid length ";
  append_u64(m, n);
  m += ", expected ";
  m += expected;
  return fail(m);
}

// ---- ValueSource ----

std::string describe(const Value& v) {
  switch (v.storage().index()) {
    case 0: return "null";
    case 1: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case 2: {
      Number n;
      n.u = v.as_unsigned();
      return describe_number(n);
    }
    case 3: {
      Number n;
      n.kind = Number::Kind::Signed;
      n.i = v.as_signed();
      return describe_number(n);
    }
    case 4: return describe_float(v.as_double());
    case 5: return describe_string(v.as_string());
    case 6: return "sequence";
    default: return "map";
  }
}

Peek ValueSource::peek() const {
  switch (cur_->storage().index()) {
    case 0: return Peek::Null;
    case 1: return cur_->as_bool() ? Peek::True : Peek::False;
    case 2:
    case 3:
    case 4: return Peek::Number;
    case 5: return Peek::String;
    case 6: return Peek::Array;
    default: return Peek::Object;
  }
}

bool ValueSource::null() { return true; }

bool ValueSource::boolean(bool& b) {
  b = cur_->as_bool();
  return true;
}

bool ValueSource::number(Number& n) {
  if (cur_->is_unsigned()) {
    n.kind = Number::Kind::Unsigned;
    n.u = cur_->as_unsigned();
  } else if (cur_->is_signed()) {
    n.kind = Number::Kind::Signed;
    n.i = cur_->as_signed();
  } else {
    n.kind = Number::Kind::Float;
    n.f = cur_->as_double();
  }
  return true;
}

bool ValueSource::string(std::string_view& s) {
  s = cur_->as_string();
  return true;
}

bool ValueSource::begin_object() {
  stack_.push_back(Frame{cur_, 0});
  return true;
}

int ValueSource::next_key(bool& first, std::string_view& key) {
  first = false;
  Frame& f = stack_.back();
  const auto& o = f.container->as_object();
  if (f.next >= o.size()) return 0;
  key = o[f.next].key;
  cur_ = &o[f.next].value;
  ++f.next;
  return 1;
}

bool ValueSource::end_object() {
  cur_ = stack_.back().container;
  stack_.pop_back();
  return true;
}

bool ValueSource::begin_array() {
  stack_.push_back(Frame{cur_, 0});
  return true;
}

int ValueSource::next_element(bool& first) {
  first = false;
  Frame& f = stack_.back();
  const auto& a = f.container->as_array();
  if (f.next >= a.size()) return 0;
  cur_ = &a[f.next];
  ++f.next;
  return 1;
}

bool ValueSource::end_array() { return end_object(); }

bool ValueSource::end_fixed_array() {
  Frame& f = stack_.back();
  const auto& a = f.container->as_array();
  if (f.next < a.size()) return invalid_length(a.size(), "fewer elements in array");
  return end_object();
}

bool ValueSource::fail(std::string_view msg) {
  if (failed_) return false;
  failed_ = true;
  err_.message.assign(msg);
  return false;
}

bool ValueSource::invalid_type_found(std::string_view found, std::string_view expected) {
  std::string m = "invalid type: ";
  m += found;
  m += ", expected ";
  m += expected;
  return fail(m);
}

bool ValueSource::invalid_type(std::string_view expected) {
  return invalid_type_found(describe(*cur_), expected);
}

bool ValueSource::invalid_value(std::string_view found, std::string_view expected) {
  std::string m = "invalid value: ";
  m += found;
  m += ", expected ";
  m += expected;
  return fail(m);
}

bool ValueSource::invalid_length(uint64_t n, std::string_view expected) {
  std::string m = "invalid length ";
  append_u64(m, n);
  m += ", expected ";
  m += expected;
  return fail(m);
}

}  // namespace orvel_core::json
