#include "orvel_core/json/value.hpp"

#include <algorithm>

#include "orvel_core/json/writer.hpp"

namespace orvel_core::json {

Value Value::keeping_repeats(Object o) {
  std::stable_sort(o.begin(), o.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  Value v;
  v.v_ = std::move(o);
  return v;
}

Value Value::from_sorted(Object o) {
  Value v;
  v.v_ = std::move(o);
  return v;
}

Value::Value(Object o) {
  std::stable_sort(o.begin(), o.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  // A repeated name keeps its last value.
  Object out;
  out.reserve(o.size());
  for (auto& m : o) {
    if (!out.empty() && out.back().key == m.key) out.back().value = std::move(m.value);
    else out.push_back(std::move(m));
  }
  v_ = std::move(out);
}

const Value* Value::find(std::string_view key) const {
  const auto& o = as_object();
  auto it = std::lower_bound(o.begin(), o.end(), key,
                             [](const Member& m, std::string_view k) { return m.key < k; });
  if (it != o.end() && it->key == key) return &it->value;
  return nullptr;
}

void Value::set(std::string key, Value v) {
  auto& o = as_object();
  auto it = std::lower_bound(o.begin(), o.end(), key,
                             [](const Member& m, const std::string& k) { return m.key < k; });
  if (it != o.end() && it->key == key) it->value = std::move(v);
  else o.insert(it, Member{std::move(key), std::move(v)});
}

bool Value::operator==(const Value& o) const { return v_ == o.v_; }

namespace {

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void render_to(std::string& out, const Value& v, Style style, int depth) {
  switch (v.storage().index()) {
    case 0: out += "null"; break;
    case 1: out += v.as_bool() ? "true" : "false"; break;
    case 2: append_u64(out, v.as_unsigned()); break;
    case 3: append_i64(out, v.as_signed()); break;
    case 4: append_json_f64(out, v.as_double()); break;
    case 5: append_quoted(out, v.as_string()); break;
    case 6: {
      const auto& a = v.as_array();
      out += '[';
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        if (style == Style::Pretty) newline(out, depth + 1);
        render_to(out, a[i], style, depth + 1);
      }
      if (style == Style::Pretty && !a.empty()) newline(out, depth);
      out += ']';
      break;
    }
    default: {
      const auto& o = v.as_object();
      out += '{';
      for (size_t i = 0; i < o.size(); ++i) {
        if (i) out += ',';
        if (style == Style::Pretty) newline(out, depth + 1);
        append_quoted(out, o[i].key);
        out += style == Style::Pretty ? ": " : ":";
        render_to(out, o[i].value, style, depth + 1);
      }
      if (style == Style::Pretty && !o.empty()) newline(out, depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

void render(std::string& out, const Value& v, Style style) { render_to(out, v, style, 0); }

std::string render(const Value& v, Style style) {
  std::string out;
  render(out, v, style);
  return out;
}

}  // namespace orvel_core::json
