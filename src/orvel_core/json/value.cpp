#include "orvel_core/json/value.hpp"

#include <algorithm>
#include <variant>

#include "orvel_core/json/writer.hpp"

namespace orvel_core::json {

Value Value::keeping_repeats(Object o) {
  std::stable_sort(o.begin(), o.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  return from_sorted(std::move(o));
}

Value Value::from_sorted(Object o) {
  Value v;
  ::new (&v.o_) Object(std::move(o));
  v.kind_ = Kind::Object;
  return v;
}

Value::Value(Object o) : kind_(Kind::Null) {
  std::stable_sort(o.begin(), o.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  // A repeated name keeps its last value.
  Object out;
  out.reserve(o.size());
  for (auto& m : o) {
    if (!out.empty() && out.back().key == m.key) out.back().value = std::move(m.value);
    else out.push_back(std::move(m));
  }
  ::new (&o_) Object(std::move(out));
  kind_ = Kind::Object;
}

void Value::wrong_kind() { throw std::bad_variant_access(); }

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

bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return b_ == o.b_;
    case Kind::Unsigned: return u_ == o.u_;
    case Kind::Signed: return i_ == o.i_;
    case Kind::Double: return d_ == o.d_;
    case Kind::String: return s_ == o.s_;
    case Kind::Array: return a_ == o.a_;
    case Kind::Object: return o_ == o.o_;
  }
  return false;
}

namespace {

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void render_to(std::string& out, const Value& v, Style style, int depth) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::Unsigned: append_u64(out, v.as_unsigned()); break;
    case Value::Kind::Signed: append_i64(out, v.as_signed()); break;
    case Value::Kind::Double: append_json_f64(out, v.as_double()); break;
    case Value::Kind::String: append_quoted(out, v.as_string()); break;
    case Value::Kind::Array: {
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
    case Value::Kind::Object: {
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
