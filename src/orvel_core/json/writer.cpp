#include "orvel_core/json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "orvel_core/json/number.hpp"

namespace orvel_core::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// 1 where a byte needs an escape.
constexpr auto kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();
}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* run = p;
    while (p < end && !kNeedsEscape[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, p);
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out += '"';
}

void append_json_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  append_f64(out, v);
}

void append_json_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  append_f32(out, v);
}

void TextWriter::value(const Value& v) {
  before();
  render(out_, v);
}

void ValueWriter::f64(double v) {
  if (!std::isfinite(v)) put(detail::Node());
  else put(Value(v).v_);
}

void ValueWriter::f32(float v) {
  // A tree keeps doubles; the f32's own shortest digits are kept by reading them back.
  if (!std::isfinite(v)) {
    put(detail::Node());
    return;
  }
  std::string s;
  append_f32(s, v);
  double d = 0;
  std::from_chars(s.data(), s.data() + s.size(), d);
  put(Value(d).v_);
}

void ValueWriter::end_object() {
  const Frame f = frames_.back();
  frames_.pop_back();
  const size_t n = pending_.size() - f.pending_base;
  const detail::Node* e = pending_.data() + f.pending_base;
  detail::Node made;
  if (f.object) {
    Field* o = tree_.fields(n);
    for (size_t k = 0; k < n; ++k) detail::Tree::place(o + k, keys_[f.key_base + k], e[k]);
    // Sorted by name, stable; a repeated name is kept as written.
    made = detail::Tree::object(o, detail::Tree::order(o, n, true));
    keys_.resize(f.key_base);
  } else {
    Value* a = tree_.values(n);
    for (size_t k = 0; k < n; ++k) detail::Tree::place(a + k, e[k]);
    made = detail::Tree::array(a, n);
  }
  pending_.resize(f.pending_base);
  put(made);
}

}  // namespace orvel_core::json
