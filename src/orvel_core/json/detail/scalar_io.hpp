#pragma once

// Internal to the record layer (include orvel_core/json/record.hpp): the
// readers of numbers, free-form values and tuples.

#include "orvel_core/json/detail/traits.hpp"

namespace orvel_core::json::detail {

template <class Src, class I>
bool read_integer(Src& s, I& out) {
  constexpr std::string_view name = integer_name<I>();
  Peek pk = s.peek();
  if (pk == Peek::Number) {
    Number n;
    if (!s.number(n)) return false;
    switch (n.kind) {
      case Number::Kind::Unsigned:
        if (n.u > static_cast<uint64_t>(std::numeric_limits<I>::max()))
          return s.invalid_value(integer_text(n), name);
        out = static_cast<I>(n.u);
        return true;
      case Number::Kind::Signed:
        if constexpr (std::is_unsigned_v<I>) {
          return s.invalid_value(integer_text(n), name);
        } else {
          if (n.i < static_cast<int64_t>(std::numeric_limits<I>::min()))
            return s.invalid_value(integer_text(n), name);
          out = static_cast<I>(n.i);
          return true;
        }
      case Number::Kind::Float: return s.invalid_type_found(describe_float(n.f), name);
    }
  }
  if (pk == Peek::Eof) return s.eof_value();
  return s.invalid_type(name);
}

template <class Src, class F>
bool read_float(Src& s, F& out) {
  Peek pk = s.peek();
  if (pk == Peek::Number) {
    Number n;
    if (!s.number(n)) return false;
    switch (n.kind) {
      case Number::Kind::Unsigned: out = static_cast<F>(n.u); break;
      case Number::Kind::Signed: out = static_cast<F>(n.i); break;
      case Number::Kind::Float:
        if constexpr (std::is_same_v<F, float>) {
          // Rounded to the nearest float: the shortest text of the largest
          // float is a little above it as a double and must read back as it.
          // Only from its value plus half a last step on does rounding give
          // infinity (a plain cast of such a value would be undefined).
          constexpr double kRoundsToInfinity = 0x1.ffffffp127;
          if (n.f >= kRoundsToInfinity) out = std::numeric_limits<float>::infinity();
          else if (n.f <= -kRoundsToInfinity) out = -std::numeric_limits<float>::infinity();
          else out = static_cast<F>(n.f);
        } else {
          out = n.f;
        }
        break;
    }
    return true;
  }
  if (pk == Peek::Eof) return s.eof_value();
  return s.invalid_type(std::is_same_v<F, float> ? "f32" : "f64");
}

template <class Src>
bool read_value(Src& s, Value& out, bool keep_repeats = false) {
  if constexpr (requires { s.value(out, keep_repeats); }) return s.value(out, keep_repeats);
  switch (s.peek()) {
    case Peek::Eof: return s.eof_value();
    case Peek::Null:
      out = Value(nullptr);
      return s.null();
    case Peek::True:
    case Peek::False: {
      bool b;
      if (!s.boolean(b)) return false;
      out = Value(b);
      return true;
    }
    case Peek::Number: {
      Number n;
      if (!s.number(n)) return false;
      if (n.kind == Number::Kind::Unsigned) out = Value(n.u);
      else if (n.kind == Number::Kind::Signed) out = Value(n.i);
      else out = Value(n.f);
      return true;
    }
    case Peek::String: {
      std::string_view v;
      if (!s.string(v)) return false;
      out = Value(std::string(v));
      return true;
    }
    case Peek::Array: {
      if (!s.begin_array()) return false;
      Array a;
      bool first = true;
      for (;;) {
        int r = s.next_element(first);
        if (r < 0) return false;
        if (r == 0) break;
        a.emplace_back();
        if (!read_value(s, a.back(), keep_repeats)) return false;
      }
      if (!s.end_array()) return false;
      out = Value(std::move(a));
      return true;
    }
    case Peek::Object: {
      if (!s.begin_object()) return false;
      Object o;
      bool first = true;
      std::string_view key;
      for (;;) {
        int r = s.next_key(first, key);
        if (r < 0) return false;
        if (r == 0) break;
        o.push_back(Member{std::string(key), Value()});
        if (!s.colon() || !read_value(s, o.back().value, keep_repeats)) return false;
      }
      if (!s.end_object()) return false;
      out = keep_repeats ? Value::keeping_repeats(std::move(o)) : Value(std::move(o));
      return true;
    }
    case Peek::Other: break;
  }
  return s.fail_peek("expected value");
}

template <class Src, class Tup, size_t... I>
bool read_tuple(Src& s, Tup& out, std::index_sequence<I...>) {
  constexpr size_t N = sizeof...(I);
  static const std::string expected = "a tuple of size " + std::to_string(N);
  Peek pk = s.peek();
  if (pk != Peek::Array) {
    if (pk == Peek::Eof) return s.eof_value();
    return s.invalid_type(expected);
  }
  if (!s.begin_array()) return false;
  bool first = true;
  bool ok = true;
  size_t i = 0;
  auto one = [&](auto& slot) {
    if (!ok) return;
    int r = s.next_element(first);
    if (r < 0) {
      ok = false;
      return;
    }
    if (r == 0) {
      ok = false;
      if (s.end_fixed_array()) s.invalid_length(i, expected);
      return;
    }
    if (!read(s, slot)) ok = false;
    ++i;
  };
  (one(std::get<I>(out)), ...);
  if (!ok) return false;
  return s.end_fixed_array();
}

}  // namespace orvel_core::json::detail
