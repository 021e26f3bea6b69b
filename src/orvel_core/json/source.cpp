#include "orvel_core/json/source.hpp"

#include <charconv>

#include "orvel_core/json/detail/found.hpp"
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

namespace detail {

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

std::string type_error(std::string_view found, std::string_view expected) {
  std::string m = "invalid type: ";
  m += found;
  m += ", expected ";
  m += expected;
  return m;
}

std::string value_error(std::string_view found, std::string_view expected) {
  std::string m = "invalid value: ";
  m += found;
  m += ", expected ";
  m += expected;
  return m;
}

std::string length_error(uint64_t n, std::string_view expected) {
  std::string m = "invalid length ";
  append_u64(m, n);
  m += ", expected ";
  m += expected;
  return m;
}

}  // namespace detail

}  // namespace orvel_core::json
