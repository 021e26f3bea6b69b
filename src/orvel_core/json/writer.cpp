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
  if (!std::isfinite(v)) put(Value(nullptr));
  else put(Value(v));
}

void ValueWriter::f32(float v) {
  // A tree keeps doubles; the f32's own shortest digits are kept by reading them back.
  if (!std::isfinite(v)) {
    put(Value(nullptr));
    return;
  }
  std::string s;
  append_f32(s, v);
  double d = 0;
  std::from_chars(s.data(), s.data() + s.size(), d);
  put(Value(d));
}

void ValueWriter::end_object() {
  Frame f = std::move(stack_.back());
  stack_.pop_back();
  if (f.container.is_object()) {
    auto& o = f.container.as_object();
    std::stable_sort(o.begin(), o.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  }
  put(std::move(f.container));
}

void ValueWriter::put(Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return;
  }
  Frame& f = stack_.back();
  if (f.container.is_array()) f.container.as_array().push_back(std::move(v));
  else f.container.as_object().push_back(Member{std::move(f.key), std::move(v)});
}

}  // namespace orvel_core::json
