#include "orvel_server/agents/schema.hpp"

#include <cstdint>
#include <optional>

#include "orvel_text/utf8.hpp"

namespace orvel_server::agents::catalog {

namespace json = orvel_core::json;

namespace {

bool same(const json::Value& a, const json::Value& b);

bool same_members(const json::Value& a, const json::Value& b) {
  const auto am = a.as_object();
  const auto bm = b.as_object();
  if (am.size() != bm.size()) return false;
  for (const auto& f : am) {
    const json::Value* other = b.find(f.key);
    if (other == nullptr || !same(f.value, *other)) return false;
  }
  return true;
}

// Structural equality; numbers only in the same form.
bool same(const json::Value& a, const json::Value& b) {
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  if (a.is_bool() || b.is_bool()) return a.is_bool() && b.is_bool() && a.as_bool() == b.as_bool();
  if (a.is_unsigned() || b.is_unsigned()) return a.is_unsigned() && b.is_unsigned() && a.as_unsigned() == b.as_unsigned();
  if (a.is_signed() || b.is_signed()) return a.is_signed() && b.is_signed() && a.as_signed() == b.as_signed();
  if (a.is_double() || b.is_double()) return a.is_double() && b.is_double() && a.as_double() == b.as_double();
  if (a.is_string() || b.is_string()) return a.is_string() && b.is_string() && a.as_string() == b.as_string();
  if (a.is_array() || b.is_array()) {
    if (!a.is_array() || !b.is_array()) return false;
    const auto ai = a.as_array();
    const auto bi = b.as_array();
    if (ai.size() != bi.size()) return false;
    auto bit = bi.begin();
    for (const auto& e : ai) {
      if (!same(e, *bit)) return false;
      ++bit;
    }
    return true;
  }
  return a.is_object() && b.is_object() && same_members(a, b);
}

bool of_type(const json::Value& v, std::string_view name) {
  if (name == "null") return v.is_null();
  if (name == "boolean") return v.is_bool();
  if (name == "string") return v.is_string();
  if (name == "number") return v.is_number();
  if (name == "integer") return v.is_unsigned() || v.is_signed();
  if (name == "array") return v.is_array();
  if (name == "object") return v.is_object();
  return false;
}

double as_double(const json::Value& v) {
  if (v.is_unsigned()) return static_cast<double>(v.as_unsigned());
  if (v.is_signed()) return static_cast<double>(v.as_signed());
  return v.as_double();
}

// A bound that counts: a non-negative integer.
std::optional<std::uint64_t> count_bound(const json::Value& schema, std::string_view key) {
  const json::Value* b = schema.find(key);
  if (b == nullptr || !b->is_unsigned()) return std::nullopt;
  return b->as_unsigned();
}

bool within(std::uint64_t n, const json::Value& schema, std::string_view low, std::string_view high) {
  if (auto lo = count_bound(schema, low); lo && n < *lo) return false;
  if (auto hi = count_bound(schema, high); hi && n > *hi) return false;
  return true;
}

bool hex16(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool white(char32_t c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code points of UTF-8 text (the reader only gives valid text).
template <class F>
void each_char(std::string_view s, F f) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
    if (i + n > s.size()) n = 1;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    f(c);
    i += n;
  }
}

}  // namespace

bool valid_pattern(std::string_view s, std::string_view pattern) {
  if (pattern == "^[0-9a-f]{16}$") return hex16(s);
  if (pattern == "^s_[0-9a-f]{16}$") return s.size() == 18 && s.starts_with("s_") && hex16(s.substr(2));
  if (pattern == "^[^\\s@]+@[^\\s@]+$") {
    const auto at = s.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == s.size() || s.find('@', at + 1) != std::string_view::npos)
      return false;
    bool spaced = false;
    each_char(s, [&spaced](char32_t c) { spaced = spaced || white(c); });
    return !spaced;
  }
  if (pattern == "^s[1-9][0-9]{0,17}$") {
    if (s.size() < 2 || s.size() > 19 || s[0] != 's' || s[1] < '1' || s[1] > '9') return false;
    for (char c : s.substr(2))
      if (c < '0' || c > '9') return false;
    return true;
  }
  if (pattern == "^[a-z0-9][a-z0-9-]{0,47}$") {
    if (s.empty() || s.size() > 48 || s[0] == '-') return false;
    for (char c : s)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
  }
  const bool plain = pattern == "^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$";
  const bool wide = pattern == "^[A-Za-z0-9][A-Za-z0-9_.:@-]{0,127}$";
  if (plain || wide) {
    if (s.empty() || s.size() > 128 || !ascii_alnum(s[0])) return false;
    for (char c : s) {
      const bool ok = ascii_alnum(c) || c == '_' || c == '-' ||
                      (wide && (c == '.' || c == ':' || c == '@'));
      if (!ok) return false;
    }
    return true;
  }
  return false;
}

bool matches_schema(const json::Value& value, const json::Value& schema) {
  if (!schema.is_object()) return true;
  if (const json::Value* c = schema.find("const"); c != nullptr && !same(value, *c)) return false;
  if (const json::Value* e = schema.find("enum"); e != nullptr && e->is_array()) {
    bool found = false;
    for (const auto& option : e->as_array()) found = found || same(value, option);
    if (!found) return false;
  }
  if (const json::Value* t = schema.find("type"); t != nullptr) {
    if (t->is_string() && !of_type(value, t->as_string())) return false;
    if (t->is_array()) {
      bool any = false;
      for (const auto& name : t->as_array()) any = any || (name.is_string() && of_type(value, name.as_string()));
      if (!any) return false;
    }
  }
  if (const json::Value* one = schema.find("oneOf"); one != nullptr && one->is_array()) {
    std::size_t matched = 0;
    for (const auto& sub : one->as_array()) matched += matches_schema(value, sub) ? 1 : 0;
    if (matched != 1) return false;
  }
  if (const json::Value* any = schema.find("anyOf"); any != nullptr && any->is_array()) {
    bool matched = false;
    for (const auto& sub : any->as_array()) {
      if (matches_schema(value, sub)) {
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  if (value.is_number()) {
    const double n = as_double(value);
    if (const json::Value* lo = schema.find("minimum"); lo != nullptr && lo->is_number() && n < as_double(*lo))
      return false;
    if (const json::Value* hi = schema.find("maximum"); hi != nullptr && hi->is_number() && n > as_double(*hi))
      return false;
    return true;
  }
  if (value.is_string()) {
    const std::string_view s = value.as_string();
    if (!within(orvel_text::count_chars(s), schema, "minLength", "maxLength")) return false;
    if (const json::Value* p = schema.find("pattern"); p != nullptr && p->is_string())
      return valid_pattern(s, p->as_string());
    return true;
  }
  if (value.is_array()) {
    const auto items = value.as_array();
    if (!within(items.size(), schema, "minItems", "maxItems")) return false;
    if (const json::Value* u = schema.find("uniqueItems"); u != nullptr && u->is_bool() && u->as_bool()) {
      std::size_t i = 0;
      for (const auto& a : items) {
        std::size_t j = 0;
        for (const auto& b : items) {
          if (j >= i) break;
          if (same(a, b)) return false;
          ++j;
        }
        ++i;
      }
    }
    const json::Value* each = schema.find("items");
    for (const auto& e : items)
      if (each != nullptr && each->is_object() && !matches_schema(e, *each)) return false;
    return true;
  }
  if (value.is_object()) {
    const auto members = value.as_object();
    if (!within(members.size(), schema, "minProperties", "maxProperties")) return false;
    if (const json::Value* required = schema.find("required"); required != nullptr && required->is_array()) {
      for (const auto& name : required->as_array())
        if (!name.is_string() || value.find(name.as_string()) == nullptr) return false;
    }
    const json::Value* properties = schema.find("properties");
    const json::Value* additional = schema.find("additionalProperties");
    for (const auto& f : members) {
      const json::Value* sub = properties != nullptr && properties->is_object() ? properties->find(f.key) : nullptr;
      if (sub != nullptr) {
        if (!matches_schema(f.value, *sub)) return false;
      } else if (additional != nullptr && additional->is_bool() && !additional->as_bool()) {
        return false;
      } else if (additional != nullptr && !matches_schema(f.value, *additional)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace orvel_server::agents::catalog
