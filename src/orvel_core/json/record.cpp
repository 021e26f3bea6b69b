#include "orvel_core/json/record.hpp"

namespace orvel_core::json::detail {

std::string quoted_list(const std::string_view* names, size_t n, std::string_view none) {
  std::string out;
  if (n == 0) return std::string(none);
  out += n <= 2 ? "expected " : "expected one of ";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += n == 2 ? " or " : ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string integer_text(const Number& n) {
  std::string s = "integer `";
  if (n.kind == Number::Kind::Signed) append_i64(s, n.i);
  else append_u64(s, n.u);
  s += '`';
  return s;
}

std::string expecting_struct(std::string_view prefix, std::string_view name, size_t n, bool with_count) {
  std::string e(prefix);
  if (!name.empty()) {
    e += ' ';
    e += name;
  }
  if (with_count) {
    e += " with ";
    append_u64(e, n);
    e += n == 1 ? " element" : " elements";
  }
  return e;
}

std::string unknown_variant(std::string_view name, const std::string_view* names, size_t n) {
  std::string m = "unknown variant `";
  m += name;
  m += "`, ";
  m += quoted_list(names, n, "there are no variants");
  return m;
}

}  // namespace orvel_core::json::detail
